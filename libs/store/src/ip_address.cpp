/*
 * Stores an IPv4 or IPv6 address in a fixed 16-byte array with a v6 flag and an optional zone, and
 * renders it as text. IPv4 uses only the first four octets.
 */
#include "vt/store/ip_address.h"

#include <fmt/core.h>

#include "vt/net/host_address.h"

namespace vt::store {

IpAddress IpAddress::from_v4(std::array<uint8_t, 4> a) {
  IpAddress ip;
  std::copy(a.begin(), a.end(), ip.octets.begin());
  return ip;
}

// Octets are taken most significant first, so 0xC0A8010A gives 192.168.1.10.
IpAddress IpAddress::from_v4(uint32_t value) {
  return from_v4({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

IpAddress IpAddress::from_v6(std::array<uint8_t, 16> a, std::string zone) {
  IpAddress ip;
  ip.v6 = true;
  ip.octets = a;
  ip.zone = std::move(zone);
  return ip;
}

uint32_t IpAddress::v4_value() const {
  return uint32_t{octets[0]} << 24 | uint32_t{octets[1]} << 16 | uint32_t{octets[2]} << 8 | octets[3];
}

std::string IpAddress::to_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
  // The zone is appended after the zone-free text, as in fe80::1%en0.
  if (!zone.empty()) {
    IpAddress plain = *this;
    plain.zone.clear();
    return plain.to_string() + "%" + zone;
  }
  std::array<uint16_t, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
  // IPv4-mapped addresses keep the dotted form, as in ::ffff:10.0.0.1.
  bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
  // Longest run of zero groups (the first on a tie), only when two or longer.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0. For 2001:db8:0:1:0:0:0:1 only the run of three is
  // compressed, giving 2001:db8:0:1::1.
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = net::parse_ipv4(text)) return IpAddress::from_v4(*v4);
  if (auto v6 = net::parse_ipv6_with_zone(text)) return IpAddress::from_v6(v6->address, std::move(v6->zone));
  return std::nullopt;
}

bool in_tailnet_v4_range(const IpAddress& a) { return a.is_v4() && a.octets[0] == 100 && (a.octets[1] & 0xC0) == 64; }

}  // namespace vt::store
