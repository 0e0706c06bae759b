#pragma once
// Address texts typed by the user or stored with a computer: splitting off a
// Selka port, recognising tailnet addresses, and the strict IP address forms
// both rely on. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vt::net {

inline constexpr uint16_t kDefaultSelkaPort = 5960;
// The DNS suffix the tailnet gives its device names.
inline constexpr std::string_view kTailnetDnsSuffix = ".ts.net";

// A port number: an optional "+", then one or more decimal digits, value at
// most 65535. Anything else (empty, a sign alone, "-", other characters) is none.
std::optional<uint16_t> parse_port_number(std::string_view text);

// The whole text as an IPv4 dotted quad: four decimal numbers 0..255 of one to
// three digits, no leading zero except "0" itself.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text);
// The whole text as an IPv6 address in standard text form (RFC 4291, section
// 2.2, an embedded IPv4 tail allowed; no zone suffix, no brackets).
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text);

// An IPv6 address in standard text form with an optional zone after "%"
// ("fe80::1%eth0"): the interface a link-local address belongs to. The zone
// is not empty and holds no "%", "]" or white space.
struct Ipv6WithZone {
  std::array<uint8_t, 16> address{};
  std::string zone;  // empty when the text has none
};
std::optional<Ipv6WithZone> parse_ipv6_with_zone(std::string_view text);

// Host and Selka port of an address text, trimmed of Unicode white space:
// "[v6]" or "[v6]:port", a bare IPv6 address (a zone allowed), "host:port" with exactly one
// colon, else the whole text. The port is 5960 when none is given or it is not
// a valid port number. Never fails.
std::pair<std::string, uint16_t> split_host_port(std::string_view text);

// True for a name under the tailnet DNS suffix, or an address (brackets
// allowed) in 100.64.0.0/10 or fd7a:115c:a1e0::/48. The text is trimmed, its
// trailing dots removed and ASCII letters lowered first. A text with a port
// is not a tailnet host.
bool is_tailnet_host(std::string_view text);

}  // namespace vt::net
