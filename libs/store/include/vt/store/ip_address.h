#pragma once
// An IPv4 or IPv6 address as discovery reports it, with the text forms the
// store writes (dotted decimal; RFC 5952 for IPv6). Plain value.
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

  static IpAddress from_v4(std::array<uint8_t, 4> a);
  static IpAddress from_v4(uint32_t value);  // first octet most significant
  static IpAddress from_v6(std::array<uint8_t, 16> a);

  bool is_v4() const { return !v6; }
  std::array<uint8_t, 4> v4() const { return {octets[0], octets[1], octets[2], octets[3]}; }
  uint32_t v4_value() const;

  // Dotted decimal, or RFC 5952 (lower case, the longest run of two or more
  // zero groups as "::", "::ffff:a.b.c.d" for IPv4-mapped addresses).
  std::string to_string() const;

  // IPv4 before IPv6, then octet by octet.
  auto operator<=>(const IpAddress&) const = default;
};

// The whole text as a dotted quad or an IPv6 address in standard text form.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// 100.64.0.0/10, the tailnet (carrier-grade NAT) range.
bool in_tailnet_v4_range(const IpAddress& a);

}  // namespace vt::store
