#pragma once
// Which of this PC's addresses matter to discovery: the private LAN IPv4
// address next to which the subnet scan looks, this PC's tailnet address, every
// interface address, and the broadcast addresses that Wake-on-LAN uses.
//
// The `*_in` functions are pure choices over an interface list; the others
// read the system's list again on every call (nothing is cached, so a change
// of network is seen at once). Any thread.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vt/platform/net_interfaces.h"
#include "vt/store/ip_address.h"

namespace vt::discovery {

using vt::platform::InterfaceEntry;
using vt::store::IpAddress;

IpAddress to_ip_address(const vt::platform::IpBytes& ip);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_v4(const IpAddress& a);

// The first IPv4 entry that is not point-to-point, lies in a private range
// and whose name does not contain "tailscale" (ASCII case ignored): its
// address and netmask.
std::optional<std::pair<IpAddress, IpAddress>> lan_ipv4_address_in(std::span<const InterfaceEntry> entries);
// The first entry named "utun*" or "*tailscale*" with an IPv4 address in
// 100.64.0.0/10.
std::optional<IpAddress> find_tailscale_interface(std::span<const InterfaceEntry> entries);
// Broadcast addresses of every IPv4 entry but loopback and the tailnet range
// (the reported one, else the address with every host bit set); ascending,
// each once.
std::vector<IpAddress> ipv4_broadcast_targets_in(std::span<const InterfaceEntry> entries);

std::vector<IpAddress> interface_addresses();
std::optional<std::pair<IpAddress, IpAddress>> lan_ipv4_address();
std::optional<IpAddress> tailscale_ipv4_address();
std::vector<IpAddress> ipv4_broadcast_targets();

// This PC's interface addresses without 127.x.x.x and ::1, ascending
// (duplicates kept).
std::vector<IpAddress> local_addresses();

// Ascending, each address once.
std::set<IpAddress> own_address_set(std::span<const IpAddress> addresses);

// The dotted text of the first IPv4 address in 100.64.0.0/10.
std::optional<std::string> first_tailnet_ipv4_text(std::span<const IpAddress> addresses);

// The dotted text of a private IPv4 address; none otherwise (IPv6 included).
std::optional<std::string> private_ipv4_text(const IpAddress& address);

}  // namespace vt::discovery
