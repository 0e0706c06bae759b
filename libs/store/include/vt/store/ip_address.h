#pragma once
// An IPv4 or IPv6 address as discovery reports it, with the text forms the
// store writes (dotted decimal; RFC 5952 for IPv6). A link-local IPv6
// address is only usable together with the interface it was seen on, so it
// carries that interface's name as its zone ("fe80::1%eth0"). Plain value.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::store {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> octets{};  // IPv4 uses the first four
  std::string zone;                  // IPv6 only: the interface name, empty when none

  static IpAddress from_v4(std::array<uint8_t, 4> a);
  static IpAddress from_v4(uint32_t value);  // first octet most significant
  static IpAddress from_v6(std::array<uint8_t, 16> a, std::string zone = {});

  bool is_v4() const { return !v6; }
  std::array<uint8_t, 4> v4() const { return {octets[0], octets[1], octets[2], octets[3]}; }
  uint32_t v4_value() const;

  // fe80::/10.
  bool is_link_local_v6() const { return v6 && octets[0] == 0xfe && (octets[1] & 0xc0) == 0x80; }

  // Dotted decimal, or RFC 5952 (lower case, the longest run of two or more
  // zero groups as "::", "::ffff:a.b.c.d" for IPv4-mapped addresses), then
  // "%" and the zone when there is one.
  std::string to_string() const;

  // IPv4 before IPv6, then octet by octet, then the zone.
  auto operator<=>(const IpAddress&) const = default;
};

// The whole text as a dotted quad or an IPv6 address in standard text form,
// the IPv6 address optionally followed by "%" and a zone.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// 100.64.0.0/10, the tailnet (carrier-grade NAT) range.
bool in_tailnet_v4_range(const IpAddress& a);

}  // namespace vt::store
