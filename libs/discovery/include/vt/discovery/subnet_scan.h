#pragma once
// The subnet scan: finds VNC servers that DNS-SD does not announce by opening
// a TCP connection to one port of the addresses next to this PC, keeping each
// address whose first 12 bytes are an RFB banner and naming it by a reverse
// lookup. Nothing is ever sent to a server.
//
// One scan at a time runs on the thread "vantrel-scan" with up to 48 unnamed
// workers; its hits replace the `Directory`'s scan hits once, at its end.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/discovery/shared_state.h"
#include "vt/store/directory.h"

namespace vt::discovery {

using vt::store::IpAddress;
using vt::store::ScanHit;

inline constexpr uint16_t kDefaultScanPort = 5900;
inline constexpr std::size_t kScanLimit = 1024;
inline constexpr std::size_t kScanWorkers = 48;
inline constexpr std::chrono::milliseconds kScanConnectTimeout{1200};
inline constexpr std::chrono::milliseconds kScanReceiveTimeout{1200};
inline constexpr std::chrono::milliseconds kScanNameWait{1500};

// "VANTREL_SCAN_PORT": an optional "+" and only decimal digits up to 65535;
// anything else (unset included) gives 5900.
uint16_t parse_scan_port(std::optional<std::string_view> value);
uint16_t scan_port_from_env();

// The first label of a reverse name; none when it is empty or reads as a
// number from 0 to 255 ("nas.home.lan" -> "nas", "42.example" -> none).
std::optional<std::string> reverse_name_label(std::string_view host_name);

struct ScanConfig {
  uint16_t port = kDefaultScanPort;
  std::size_t max_workers = kScanWorkers;
  std::chrono::milliseconds connect_timeout = kScanConnectTimeout;
  std::chrono::milliseconds receive_timeout = kScanReceiveTimeout;
  std::chrono::milliseconds name_wait = kScanNameWait;
  // The short name of an address; default: the system's reverse lookup.
  std::function<std::optional<std::string>(const IpAddress&)> reverse_lookup;
};

// The short name of an IPv4 address through the system resolver.
std::optional<std::string> reverse_lookup_label(const IpAddress& address);

// Tries every candidate (at most `max_workers` at once, in list order) and
// returns the hits in the order they were found. Workers take no further
// address once `stop` is set.
std::vector<ScanHit> run_scan_workers(const std::vector<IpAddress>& candidates, const std::atomic<bool>& stop,
                                      const ScanConfig& config);

// Body of "vantrel-scan": scans the subnet of `lan`/`netmask` (nearest 1024
// addresses) and stores the hits, clearing the scanning flag.
void subnet_scan_thread(std::shared_ptr<DiscoveryShared> shared, IpAddress lan, IpAddress netmask, ScanConfig config);

}  // namespace vt::discovery
