#pragma once
// Host probes: a computer saved by address may be the host that discovery
// sees under an unclaimed service name. A probe connects to the service and
// succeeds only when the host there proves the computer's saved key; a
// success ties the computer to the service.
#include <chrono>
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
};

// Starts one probe; the default runs `host_probe_thread` on an unjoined thread.
using ProbeLauncher = std::function<void(ProbeJob)>;
ProbeLauncher thread_probe_launcher();

struct ProbeBook {
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> times;
  ProbeResults results = std::make_shared<base::Locked<std::vector<ProbeResult>>>();
};

// For each target not probed in the last 60 s: records the instant, and
// starts a probe when the computer still exists with a valid host key.
void start_host_probes(ProbeBook& book, const std::vector<store::ProbeTarget>& targets,
                       const store::Library& library, const crypto::KeyPair& identity,
                       const std::shared_ptr<store::DesktopStore>& desktop_store, const client::RepaintHook& repaint,
                       std::chrono::steady_clock::time_point now, const ProbeLauncher& launch);

// One probe: on success appends its result and asks for a repaint.
void host_probe_thread(ProbeJob job);

// Applies every waiting result to the library's computers, without saving;
// true when a computer changed (the caller saves once for all of them).
bool apply_probe_results(ProbeBook& book, store::Library& library);

}  // namespace vt::app
