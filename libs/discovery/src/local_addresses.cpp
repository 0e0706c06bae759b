/*
 * Reads the system's network interfaces and derives addresses from them. It finds this machine's
 * own addresses, the first private IPv4 network with its netmask, an interface address in the
 * tailnet range, and the IPv4 broadcast targets. The functions ending in _in work on a given entry
 * list, and the wrappers read the live list. A failed interface read gives an empty list or
 * nullopt.
 */
#include "vt/discovery/local_addresses.h"

#include <algorithm>

namespace vt::discovery {
namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<InterfaceEntry> system_entries() {
  auto list = vt::platform::read_interfaces();
  return list ? std::move(*list) : std::vector<InterfaceEntry>{};
}

}  // namespace

IpAddress to_ip_address(const vt::platform::IpBytes& ip) {
  if (ip.v6) return IpAddress::from_v6(ip.bytes, ip.zone);
  // An IPv4 entry uses the first four bytes of the buffer.
  return IpAddress::from_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
}

bool is_private_v4(const IpAddress& a) {
  if (!a.is_v4()) return false;
  auto b = a.v4();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::optional<std::pair<IpAddress, IpAddress>> lan_ipv4_address_in(std::span<const InterfaceEntry> entries) {
  for (const auto& e : entries) {
    // Skips IPv6, point-to-point and mask-less entries and any interface whose name contains
    // "tailscale" in any case; the first match in system order wins.
    if (e.address.v6 || e.point_to_point || !e.netmask) continue;
    IpAddress a = to_ip_address(e.address);
    if (!is_private_v4(a)) continue;
    if (ascii_lower(e.name).find("tailscale") != std::string::npos) continue;
    return std::pair{a, IpAddress::from_v4(*e.netmask)};
  }
  return std::nullopt;
}

std::optional<IpAddress> find_tailscale_interface(std::span<const InterfaceEntry> entries) {
  for (const auto& e : entries) {
    std::string name = ascii_lower(e.name);
    // Only interfaces whose name starts with "utun" or contains "tailscale" are checked, and the
    // first IPv4 address of theirs in the tailnet range is returned.
    if (!name.starts_with("utun") && name.find("tailscale") == std::string::npos) continue;
    if (e.address.v6) continue;
    IpAddress a = to_ip_address(e.address);
    if (vt::store::in_tailnet_v4_range(a)) return a;
  }
  return std::nullopt;
}

std::vector<IpAddress> ipv4_broadcast_targets_in(std::span<const InterfaceEntry> entries) {
  std::vector<IpAddress> out;
  for (const auto& e : entries) {
    if (e.address.v6) continue;
    IpAddress a = to_ip_address(e.address);
    if (a.v4()[0] == 127 || vt::store::in_tailnet_v4_range(a)) continue;
    if (e.broadcast) {
      out.push_back(IpAddress::from_v4(*e.broadcast));
    } else {
      uint32_t mask = e.netmask ? IpAddress::from_v4(*e.netmask).v4_value() : 0xffffffffu;
      out.push_back(IpAddress::from_v4(a.v4_value() | ~mask));
    }
  }
  // Sorting and then removing neighbours drops duplicates from interfaces that share a network.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<IpAddress> interface_addresses() {
  std::vector<IpAddress> out;
  for (const auto& e : system_entries()) out.push_back(to_ip_address(e.address));
  return out;
}

std::optional<std::pair<IpAddress, IpAddress>> lan_ipv4_address() { return lan_ipv4_address_in(system_entries()); }

std::optional<IpAddress> tailscale_ipv4_address() {
  auto list = vt::platform::read_interfaces();
  if (!list) return std::nullopt;
  return find_tailscale_interface(*list);
}

std::vector<IpAddress> ipv4_broadcast_targets() { return ipv4_broadcast_targets_in(system_entries()); }

std::vector<IpAddress> local_addresses() {
  std::vector<IpAddress> out;
  for (const auto& a : interface_addresses()) {
    if (a.is_v4() && a.v4()[0] == 127) continue;
    // The IPv6 loopback ::1 is skipped, just as 127.x IPv4 addresses are.
    if (a == IpAddress::from_v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})) continue;
    out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::set<IpAddress> own_address_set(std::span<const IpAddress> addresses) {
  return std::set<IpAddress>(addresses.begin(), addresses.end());
}

// Returns the first IPv4 address in the tailnet range, in the order given.
std::optional<std::string> first_tailnet_ipv4_text(std::span<const IpAddress> addresses) {
  for (const auto& a : addresses) {
    if (a.is_v4() && vt::store::in_tailnet_v4_range(a)) return a.to_string();
  }
  return std::nullopt;
}

std::optional<std::string> private_ipv4_text(const IpAddress& address) {
  if (!is_private_v4(address)) return std::nullopt;
  return address.to_string();
}

}  // namespace vt::discovery
