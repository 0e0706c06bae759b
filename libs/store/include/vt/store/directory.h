#pragma once
// The discovery service's record of the hosts found on the network, and the
// operations that change and read it.
//
// The discovery service keeps one `Directory` behind its lock and changes it
// only through the four writing operations below, with that lock held (then
// bumps its generation counter and asks for a repaint). Readers work on a
// `DirectorySnapshot`, their own copy taken under the lock. Nothing here takes
// a lock itself.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/store/ip_address.h"

namespace vt::store {

// One DNS-SD service instance.
struct BrowsedService {
  std::string name;                        // instance name, also its key in the map
  std::vector<IpAddress> addresses;        // in the order the browser gathered them
  std::map<std::string, std::string> txt;  // TXT entries; "p" names the platform
  uint16_t port = 0;
  bool operator==(const BrowsedService&) const = default;
};

// One host found by the subnet scan.
struct ScanHit {
  std::string banner;                    // from parse_rfb_banner
  std::optional<std::string> host_name;  // short name from a reverse lookup
  IpAddress address;                     // IPv4
  uint16_t port = 0;                     // the scanned TCP port
  bool operator==(const ScanHit&) const = default;
};

struct Directory {
  std::string default_vnc_name;  // display name of scanned VNC hosts without a host name
  std::map<std::string, BrowsedService> selka_services;
  std::map<std::string, BrowsedService> vnc_services;
  std::map<std::string, std::string> tailnet_names;  // instance name -> tailnet IPv4 text
  std::map<IpAddress, ScanHit> scan_hits;            // ascending address
  std::set<IpAddress> own_addresses;
  bool scanning = false;
  bool operator==(const Directory&) const = default;
};

// A copy of every field of the `Directory`, owned by its reader.
using DirectorySnapshot = Directory;

// --- Writing (discovery lock held by the caller) ---
void directory_insert(Directory& d, bool is_vnc, BrowsedService service);
void directory_remove(Directory& d, bool is_vnc, std::string_view name);
void replace_scan_hits(Directory& d, std::vector<ScanHit> hits);
void set_tailnet_name(Directory& d, std::string_view name, std::string_view address);

// --- Reading ---
// "a.b.c.d:port" or "[v6]:port" of the service's preferred address.
std::optional<std::string> selka_service_endpoint(const DirectorySnapshot& d, std::string_view name);
// (preferred address as text, IPv6 without brackets; port).
std::optional<std::pair<std::string, uint16_t>> vnc_service_endpoint(const DirectorySnapshot& d,
                                                                      std::string_view name);
// (instance name, endpoint text) of every Selka service with an address, in name order.
std::vector<std::pair<std::string, std::string>> discovered_selka_endpoints(const DirectorySnapshot& d);

// --- Subnet scan ---
// The hosts of this PC's subnet, nearest first, alternating below and above
// it: own - 1, own + 1, own - 2, ...; never the network, broadcast or own
// address; at most `limit`. Empty for a 31- or 32-bit prefix.
std::vector<IpAddress> subnet_scan_order(const IpAddress& address, const IpAddress& netmask, std::size_t limit);
// The first 12 bytes as text ("RFB 003.008") when they begin with "RFB ".
std::optional<std::string> parse_rfb_banner(std::span<const uint8_t> bytes);

// The endpoint text of an address and a port ("[v6]:port" for IPv6).
std::string endpoint_text(const IpAddress& address, uint16_t port);

}  // namespace vt::store
