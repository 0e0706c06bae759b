#pragma once
// The only way DNS-SD results reach the `Directory`: `apply_service_change`
// files each found or removed service under the Selka or the VNC map, then
// bumps the generation and asks for a repaint.
//
// When this PC has a tailnet address, each found service also gets a tailnet
// name probe (at most one per name in any 60 s): its name folded into a host
// label is looked up with the system resolver, and a tailnet address in the
// answer is recorded as the service's tailnet name. Probes run on short-lived
// unnamed threads, at most `max_running` at once; a name found while all are
// busy waits in a queue (at most `max_queued` names) and is probed as soon as
// a probe ends, so a burst of announcements never piles up threads and no
// name is left out. A probe ends when its answer came or its wait ran out,
// even when its lookup thread is still in the resolver.
//
// `apply_service_change` runs on the DNS-SD thread only.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vt/discovery/dnssd_cache.h"
#include "vt/discovery/shared_state.h"

namespace vt::discovery {

inline constexpr std::chrono::seconds kTailnetProbeInterval{60};
inline constexpr std::chrono::seconds kTailnetAnswerWait{3};
inline constexpr std::size_t kMaxTailnetLookups = 4;
// Names waiting for a probe; a name found while the queue is full is probed
// on its next announcement (no probe time is recorded for it).
inline constexpr std::size_t kMaxQueuedTailnetProbes = 256;

// The system services the probes use; replaceable in tests.
struct TailnetLookup {
  std::function<std::optional<IpAddress>()> own_tailnet_address;  // default: tailscale_ipv4_address
  // Addresses of a host name; none when the lookup fails. Default: the system resolver.
  std::function<std::optional<std::vector<IpAddress>>(const std::string&)> resolve;
  std::chrono::milliseconds answer_wait = kTailnetAnswerWait;
  std::size_t max_running = kMaxTailnetLookups;
  std::size_t max_queued = kMaxQueuedTailnetProbes;
};

// The names waiting for a probe and the probes running; shared by the sink
// and its probe threads.
struct TailnetProbeQueue {
  std::mutex mutex;
  std::deque<std::string> waiting;
  std::size_t running = 0;
};

// The system resolver's addresses of a host name (port 0).
std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& name);

class ServiceSink {
 public:
  explicit ServiceSink(std::shared_ptr<DiscoveryShared> shared, TailnetLookup lookup = {});

  void apply_service_change(bool is_vnc, const ServiceChange& change, Clock::time_point now);

  // Probes now running (for tests and the bound above).
  std::size_t running_lookups() const;

 private:
  void maybe_probe(const std::string& name, Clock::time_point now);

  std::shared_ptr<DiscoveryShared> shared_;
  TailnetLookup lookup_;
  std::unordered_map<std::string, Clock::time_point> probe_times_;
  std::shared_ptr<TailnetProbeQueue> queue_;
};

}  // namespace vt::discovery
