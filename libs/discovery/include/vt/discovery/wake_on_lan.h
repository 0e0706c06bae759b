#pragma once
// Wake-on-LAN: the standard 102-byte magic packet (six 0xFF bytes, then the
// MAC address 16 times), sent to UDP port 9 and then port 7 of each target
// from a socket with broadcast enabled. Free functions without state; the
// Wake-on-LAN sender thread calls `send_magic_packets`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vt::discovery {

using MacAddress = std::array<uint8_t, 6>;
using Ipv4Address = std::array<uint8_t, 4>;

inline constexpr std::size_t kMagicPacketSize = 102;
// Destination ports, in sending order.
inline constexpr std::array<uint16_t, 2> kWakeOnLanPorts = {9, 7};
inline constexpr Ipv4Address kLimitedBroadcast = {255, 255, 255, 255};

// A MAC address text split at every ':' and '-': each part is read as one
// hexadecimal byte (an optional leading '+', leading zeros allowed); parts
// that do not read are skipped. Exactly six bytes read give the address.
std::optional<MacAddress> parse_mac_address(std::string_view text);

// 255.255.255.255, the two addresses when given, and the host of
// `address_text` (its port removed) when that is a dotted IPv4 address outside
// the tailnet range 100.64.0.0/10; ascending, without repeats.
std::vector<Ipv4Address> wake_ipv4_targets(std::optional<Ipv4Address> first, std::optional<Ipv4Address> second,
                                           std::optional<std::string_view> address_text);

std::array<uint8_t, kMagicPacketSize> build_wake_on_lan_packet(const MacAddress& mac);

// One datagram of a wake-up: whose packet, to which address and port.
struct WakeDatagram {
  MacAddress mac{};
  Ipv4Address target{};
  uint16_t port = 0;
  friend bool operator==(const WakeDatagram&, const WakeDatagram&) = default;
};

// The datagrams of a wake-up in sending order: for each MAC, for each target,
// port 9 then port 7.
std::vector<WakeDatagram> wake_datagrams(std::span<const MacAddress> macs, std::span<const Ipv4Address> targets);

// For each MAC in order and each target in order, sends the magic packet to
// port 9 and then port 7, from one UDP socket bound to 0.0.0.0:0 with
// broadcast enabled. Returns the datagrams the system accepted (0 when no
// socket could be opened); failed sends are skipped.
std::size_t send_magic_packets(std::span<const MacAddress> macs, std::span<const Ipv4Address> targets);

}  // namespace vt::discovery
