#pragma once
// Host probes: a computer saved by address may be the host that discovery
// sees under an unclaimed service name. A probe connects to the service and
// succeeds only when the host there proves the computer's saved key; a
// success ties the computer to the service.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vt/base/locked.h"
#include "vt/client/runner.h"
#include "vt/crypto/keys.h"
#include "vt/net/socket_address.h"
#include "vt/store/desktop_store.h"
#include "vt/store/discovery_refresh.h"
#include "vt/store/library.h"

namespace vt::app {

inline constexpr std::chrono::seconds kProbeInterval{60};
inline constexpr std::chrono::seconds kProbeTimeout{2};
// Probes running at once; the others wait their turn in the book. A flood of
// services on the network never becomes a thread (and a socket) for each.
inline constexpr int kMaxRunningProbes = 4;

struct ProbeResult {
  std::string computer_id;
  std::string service_name;
  net::SocketAddress address;
};

using ProbeResults = std::shared_ptr<base::Locked<std::vector<ProbeResult>>>;

// What one probe thread owns.
struct ProbeJob {
  std::string endpoint;
  std::string computer_id;
  std::string service_name;
  proto::Key32 expected_key{};
  crypto::KeyPair identity;
  std::shared_ptr<store::DesktopStore> desktop_store;
  ProbeResults results;
  client::RepaintHook repaint;
  // Held while the probe runs: its release frees the probe's place and asks
  // for a frame, which starts the next waiting probe.
  std::shared_ptr<void> place;
};

// Starts one probe; the default runs `host_probe_thread` on an unjoined thread.
using ProbeLauncher = std::function<void(ProbeJob)>;
ProbeLauncher thread_probe_launcher();

struct ProbeBook {
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> times;
  ProbeResults results = std::make_shared<base::Locked<std::vector<ProbeResult>>>();
  std::deque<ProbeJob> waiting;                                // in the order they were due
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

// For each target not probed in the last 60 s: records the instant, and
// queues a probe when the computer still exists with a valid host key; then
// starts what waits (`start_waiting_probes`).
void start_host_probes(ProbeBook& book, const std::vector<store::ProbeTarget>& targets,
                       const store::Library& library, const crypto::KeyPair& identity,
                       const std::shared_ptr<store::DesktopStore>& desktop_store, const client::RepaintHook& repaint,
                       std::chrono::steady_clock::time_point now, const ProbeLauncher& launch);

// Starts waiting probes while fewer than `kMaxRunningProbes` run.
void start_waiting_probes(ProbeBook& book, const ProbeLauncher& launch);

// One probe: on success appends its result and asks for a repaint.
void host_probe_thread(ProbeJob job);

// Applies every waiting result to the library's computers, without saving;
// true when a computer changed (the caller saves once for all of them).
bool apply_probe_results(ProbeBook& book, store::Library& library);

}  // namespace vt::app
