#pragma once
// The discovery service: the one object through which the rest of the program
// reaches what is found on the local network.
//
// `discovery_new` builds the shared `Directory`, starts DNS-SD browsing of
// "_selka._udp.local." and "_rfb._tcp.local." on the thread "vantrel-dnssd"
// and the first subnet scan on "vantrel-scan". Those threads (and the short
// tailnet lookups) write the `Directory` under the discovery lock; after each
// change they increase the generation counter by one and call the repaint hook
// once (never under the lock).
//
// How the window uses it (all calls on the GUI thread):
//   auto discovery = vt::discovery::discovery_new(repaint, tr(UiText::VncComputer));
//   every frame:   if (discovery->generation() != seen) {
//                    seen = discovery->generation();
//                    auto snap = discovery->snapshot();   // a copy, read without a lock
//                    ... merge_discovered(snap), refresh_from_discovery(snap, ...) ...
//                  }
//   Refresh:       discovery->start_subnet_scan();   // browse again now, and scan unless one runs
//   end:           destroy the Discovery (its threads stop by themselves; nothing is joined)
// A thread-less one for the sample mode: `Discovery::prepared(directory)`
// (generation 1, nothing browsed or scanned, Refresh does nothing).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vt/discovery/dnssd_browser.h"
#include "vt/discovery/service_sink.h"
#include "vt/discovery/shared_state.h"
#include "vt/discovery/subnet_scan.h"
#include "vt/store/directory.h"

namespace vt::discovery {

using vt::store::Directory;
using vt::store::DirectorySnapshot;

inline constexpr const char* kSelkaServiceType = "_selka._udp.local.";
inline constexpr const char* kVncServiceType = "_rfb._tcp.local.";

// What tests may replace; the defaults are the system's.
struct DiscoveryOptions {
  TailnetLookup tailnet;
  ScanConfig scan;  // its port is read from "VANTREL_SCAN_PORT" by each scan
  bool scan_port_from_env = true;
};

class Discovery {
 public:
  // Starts DNS-SD browsing and the first subnet scan. When DNS-SD cannot be
  // used, writes "Vantrel: Bonjour non disponibile (…); restano i computer
  // salvati e la scansione" to standard error and goes on without it.
  static std::unique_ptr<Discovery> create(RepaintHook repaint, std::string default_vnc_name,
                                           DiscoveryOptions options = {});
  // Holds `directory` as it is: no thread, generation 1, stop already set.
  static std::unique_ptr<Discovery> prepared(Directory directory);

  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  // Stops the work: scan workers take no further address, the DNS-SD thread
  // gets `Shutdown`. Joins nothing.
  ~Discovery();

  // Asks DNS-SD to browse again at once and starts a subnet scan when this PC
  // has a private LAN address and no scan runs.
  void start_subnet_scan();

  // A copy of the whole `Directory`; empty when the discovery lock is poisoned.
  DirectorySnapshot snapshot() const;

  // Increased by one after every change of the `Directory`.
  uint64_t generation() const { return shared_->generation.load(); }

  bool dnssd_running() const { return static_cast<bool>(dnssd_); }

  // Whether a scan is running right now (false when the lock is poisoned).
  bool scanning() const;

  // The shared state, for the tests and for the modes that read it directly.
  const std::shared_ptr<DiscoveryShared>& shared() const { return shared_; }

 private:
  Discovery() = default;

  std::optional<DnssdSender> dnssd_;
  std::shared_ptr<DiscoveryShared> shared_;
  DiscoveryOptions options_;
};

inline std::unique_ptr<Discovery> discovery_new(RepaintHook repaint, std::string default_vnc_name) {
  return Discovery::create(std::move(repaint), std::move(default_vnc_name));
}

}  // namespace vt::discovery
