#pragma once
// This machine's network interfaces and the system resolver, as discovery
// needs them: each interface address with its display name, IPv4 netmask and
// broadcast address and whether the link is point-to-point; reverse lookups
// that fail when an address has no name; forward lookups of a host name.
// Stateless: every call asks the system again. Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

// An IPv4 (first four bytes) or IPv6 address; a link-local IPv6 address
// found by DNS-SD carries the name of the interface it was found on.
struct IpBytes {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  std::string zone;
  bool operator==(const IpBytes&) const = default;
};

// One address of one interface; an interface with several addresses gives one
// entry per address, in the system's interface order.
struct InterfaceEntry {
  std::string name;  // the interface's name as the system shows it
  IpBytes address;
  std::optional<std::array<uint8_t, 4>> netmask;    // IPv4 entries only
  std::optional<std::array<uint8_t, 4>> broadcast;  // IPv4 entries whose link reports one
  bool point_to_point = false;                      // PPP and tunnel links
  bool operator==(const InterfaceEntry&) const = default;
};

// Every IPv4 and IPv6 interface address (loopback included); none when the
// system refuses the list.
std::optional<std::vector<InterfaceEntry>> read_interfaces();

// The name of an IPv4 address through the system resolver, asking for a name
// (no numeric fall-back); none when the address has no name.
std::optional<std::string> reverse_lookup_name(const std::array<uint8_t, 4>& address);

// This machine's own host name (gethostname), none when the system gives
// none or an empty one. A desktop session's environment often lacks
// HOSTNAME, so this is where the machine's name is read.
std::optional<std::string> machine_host_name();

// The addresses of a host name through the system resolver (port 0), in the
// resolver's order; none when the lookup fails.
std::optional<std::vector<IpBytes>> resolve_host_addresses(const std::string& name);

}  // namespace vt::platform
