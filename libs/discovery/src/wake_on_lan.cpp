/*
 * Parses MAC address text, chooses IPv4 targets, and builds and sends wake-on-LAN magic packets.
 * wake_ipv4_targets produces a sorted, unique target list, and wake_datagrams expands every MAC,
 * target and port into one datagram. send_magic_packets sends each datagram from one UDP socket
 * and counts the sends that succeed.
 */
#include "vt/discovery/wake_on_lan.h"

#include <algorithm>

#include "vt/net/host_address.h"
#include "vt/net/udp_socket.h"

namespace vt::discovery {

namespace {

std::optional<uint8_t> parse_hex_byte(std::string_view part) {
  // Accepts an optional '+' and then hex digits. "0ff" gives 0xFF, while "100" gives none because
  // 0x100 exceeds a byte.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
    if (value > 0xFF) return std::nullopt;  // leading zeros are fine, a larger value is not
  }
  return static_cast<uint8_t>(value);
}

bool in_tailnet_range(const Ipv4Address& a) { return a[0] == 100 && (a[1] & 0xC0) == 64; }

}  // namespace

std::optional<MacAddress> parse_mac_address(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text acts as a final separator. Each part that reads as a hex byte adds one
    // byte, a seventh byte ends the parse at once, and exactly six are required.
    if (i == text.size() || text[i] == ':' || text[i] == '-') {
      if (auto b = parse_hex_byte(text.substr(start, i - start))) bytes.push_back(*b);
      if (bytes.size() > 6) return std::nullopt;
      start = i + 1;
    }
  }
  if (bytes.size() != 6) return std::nullopt;
  MacAddress mac{};
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

std::vector<Ipv4Address> wake_ipv4_targets(std::optional<Ipv4Address> first, std::optional<Ipv4Address> second,
                                           std::optional<std::string_view> address_text) {
  // The limited broadcast address is always included, and each optional address is added as given.
  std::vector<Ipv4Address> out{kLimitedBroadcast};
  if (first) out.push_back(*first);
  if (second) out.push_back(*second);
  if (address_text) {
    auto host = net::split_host_port(*address_text).first;
    if (host.size() <= 15) {
      // Tailnet addresses are left out of the targets.
      if (auto v4 = net::parse_ipv4(host); v4 && !in_tailnet_range(*v4)) out.push_back(*v4);
    }
  }
  std::sort(out.begin(), out.end());  // byte-wise: the first byte is the most significant
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::array<uint8_t, kMagicPacketSize> build_wake_on_lan_packet(const MacAddress& mac) {
  std::array<uint8_t, kMagicPacketSize> packet{};
  std::fill_n(packet.begin(), 6, 0xFF);
  // Six 0xFF bytes are followed by sixteen copies of the MAC, so 6 + 16 × 6 = 102 bytes are
  // written.
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * i);
  return packet;
}

std::vector<WakeDatagram> wake_datagrams(std::span<const MacAddress> macs, std::span<const Ipv4Address> targets) {
  std::vector<WakeDatagram> out;
  out.reserve(macs.size() * targets.size() * kWakeOnLanPorts.size());
  for (const auto& mac : macs) {
    for (const auto& target : targets) {
      for (uint16_t port : kWakeOnLanPorts) out.push_back(WakeDatagram{mac, target, port});
    }
  }
  return out;
}

std::size_t send_magic_packets(std::span<const MacAddress> macs, std::span<const Ipv4Address> targets) {
  // The socket binds to any local address on a port the system picks. The result of enabling
  // broadcast is not checked; a send the system refuses is simply not counted.
  auto socket = net::UdpSocket::bind_to(net::SocketAddress::v4({0, 0, 0, 0}, 0));
  if (!socket) return 0;
  (void)(*socket)->set_broadcast(true);

  std::size_t sent = 0;
  for (const auto& d : wake_datagrams(macs, targets)) {
    auto packet = build_wake_on_lan_packet(d.mac);
    if ((*socket)->send_to(packet, net::SocketAddress::v4(d.target, d.port))) ++sent;
  }
  return sent;
}

}  // namespace vt::discovery
