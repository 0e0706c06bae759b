/*
 * Parses address text strictly and classifies hosts. `parse_port_number`, `parse_ipv4` and
 * `parse_ipv6` each accept one exact form and return nothing on any stray character. `parse_ipv6`
 * handles the "::" gap and a dotted IPv4 tail through `parse_groups`, and `parse_ipv6_with_zone`
 * adds a "%zone" suffix. `split_host_port` builds on these to split "host:port" text without
 * mistaking an IPv6 address's colons for a port separator. `is_tailnet_host` normalises the text,
 * then checks it against a DNS suffix and two address ranges.
 */
#include "vt/net/host_address.h"

#include <algorithm>
#include <vector>

#include "vt/base/text.h"
#include "vt/base/utf8.h"

namespace vt::net {

namespace {
using base::hex_value;
using base::split;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One IPv6 group of 1 to 4 hex digits. Four digits at most keeps `v` within 16 bits, so the cast
// loses nothing ("fe80" gives 0xfe80). A negative `hex_value` rejects the group.
std::optional<uint16_t> parse_group(std::string_view g) {
  if (g.empty() || g.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : g) {
    int h = hex_value(c);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  return static_cast<uint16_t>(v);
}

// Groups of one side of "::" (or of the whole address), an IPv4 tail allowed
// in the last position when `tail_allowed`. Appends 16-bit words.
bool parse_groups(std::string_view text, bool tail_allowed, std::vector<uint16_t>& words) {
  // An empty side of "::" ("::1" before the gap) adds no words and is not an error.
  if (text.empty()) return true;
  auto parts = split(text, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // A dotted part is read as IPv4 only in the last position of a side that allows it. Anywhere
    // else it reaches `parse_group` and fails on the '.'.
    if (last && tail_allowed && parts[i].find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(parts[i]);
      if (!v4) return false;
      words.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      words.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      continue;
    }
    auto w = parse_group(parts[i]);
    if (!w) return false;
    words.push_back(*w);
  }
  return true;
}

}  // namespace

std::optional<uint16_t> parse_port_number(std::string_view text) {
  // One leading '+' is allowed, so "+80" gives 80. A lone "+" is left empty and rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so a long run of digits is rejected before `v` can overflow.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto p = parts[i];
    // Each part has 1 to 3 digits and no leading zero, so "01" and "0001" fail while "0" passes.
    // "256" passes the length check and fails on the range check below.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  // Nothing shorter than "::" can be an address.
  if (text.size() < 2) return std::nullopt;
  std::vector<uint16_t> head, tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without a gap the address must spell out all eight words, counting an IPv4 tail as two.
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    std::string_view before = text.substr(0, gap), after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // A single colon may not open or close the address next to the gap's own.
    if (!parse_groups(before, false, head) || !parse_groups(after, true, tail)) return std::nullopt;
    // The gap must stand for at least one zero word, so a total of 8 words beside "::" is
    // rejected.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  std::size_t word = 0;
  for (uint16_t w : head) {
    out[word * 2] = static_cast<uint8_t>(w >> 8);
    out[word * 2 + 1] = static_cast<uint8_t>(w);
    ++word;
  }
  // Tail words fill the end of the address and the gap stays zero. "fe80::1" puts 0xfe80 in word 0
  // and 1 in word 7.
  word = 8 - tail.size();
  for (uint16_t w : tail) {
    out[word * 2] = static_cast<uint8_t>(w >> 8);
    out[word * 2 + 1] = static_cast<uint8_t>(w);
    ++word;
  }
  return out;
}

std::optional<Ipv6WithZone> parse_ipv6_with_zone(std::string_view text) {
  std::size_t percent = text.find('%');
  // The zone is everything after the first '%'. With no '%', `substr(0, npos)` below passes the
  // whole text on.
  std::string_view zone = percent == std::string_view::npos ? std::string_view() : text.substr(percent + 1);
  if (percent != std::string_view::npos) {
    if (zone.empty()) return std::nullopt;
    for (char c : zone) {
      // The zone may not hold another '%', brackets or whitespace, so "fe80::1%" and "fe80::1%a b"
      // fail.
      if (c == '%' || c == ']' || c == '[' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return std::nullopt;
    }
  }
  auto address = parse_ipv6(text.substr(0, percent));
  if (!address) return std::nullopt;
  return Ipv6WithZone{*address, std::string(zone)};
}

std::pair<std::string, uint16_t> split_host_port(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  // Bracketed form: the host is whatever lies inside the brackets and is not checked here. A port
  // after "]:" that fails to parse leaves the default, so "[::1]:x" gives "::1" and the default
  // port. Text without a closing ']' falls through to the checks below.
  if (!t.empty() && t.front() == '[') {
    std::size_t close = t.find(']', 1);
    if (close != std::string_view::npos) {
      std::string host(t.substr(1, close - 1));
      uint16_t port = kDefaultSelkaPort;
      if (close + 1 < t.size() && t[close + 1] == ':') {
        if (auto p = parse_port_number(t.substr(close + 2))) port = *p;
      }
      return {std::move(host), port};
    }
  }
  // A bare IPv6 address is taken whole before any colon split, so "fe80::1" is never cut into
  // "fe80:" and a port.
  if (parse_ipv6_with_zone(t)) return {std::string(t), kDefaultSelkaPort};
  std::size_t colon = t.find(':');
  // Only text with exactly one colon can carry a port. "host:70000" fails the port parse and comes
  // back whole with the default port.
  if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    if (auto p = parse_port_number(t.substr(colon + 1))) return {std::string(t.substr(0, colon)), *p};
  }
  return {std::string(t), kDefaultSelkaPort};
}

bool is_tailnet_host(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string lower(t);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view s = lower;
  if (s.ends_with(kTailnetDnsSuffix)) return true;
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (auto v4 = parse_ipv4(s)) return (*v4)[0] == 100 && ((*v4)[1] & 0xC0) == 64;
  if (auto v6 = parse_ipv6(s)) {
    static constexpr std::array<uint8_t, 6> kPrefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    // Only the first six bytes of the address are compared with the prefix.
    return std::equal(kPrefix.begin(), kPrefix.end(), v6->begin());
  }
  return false;
}

}  // namespace vt::net
