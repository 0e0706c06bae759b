/*
 * Derives connection targets from a saved Computer: the host:port text of an endpoint, a typed
 * host split from its optional port, ordered de-duplicated endpoint lists for the two transports,
 * and the quality order to try. It also converts the host key and platform, which the record keeps
 * as text. endpoint_text and split_optional_port feed both endpoint lists. Each list tries a
 * discovered address first, then the typed host, then the local and tailnet addresses.
 */
#include "vt/store/targets.h"

#include <algorithm>
#include <fmt/core.h>

#include "vt/base/utf8.h"
#include "vt/net/host_address.h"
#include "vt/store/desktop_store.h"

namespace vt::store {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A port text in plain decimal: digits only, no leading zero (but "0").
bool plain_decimal_port(std::string_view s, uint16_t port) { return s == fmt::format("{}", port); }

}  // namespace

std::string endpoint_text(std::string_view host, uint16_t port) {
  // Only IPv6 hosts are bracketed, so "fe80::1%en0" with port 5960 gives "[fe80::1%en0]:5960".
  if (net::parse_ipv6_with_zone(host)) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<OptionalPort> split_optional_port(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  auto [host, port] = net::split_host_port(t);
  OptionalPort out{std::move(host), std::nullopt};
  std::size_t colon = t.rfind(':');
  // A port is kept only after a bracket or a single colon, so a bare IPv6 address such as
  // "fe80::1" never loses its last group to a port. "host:05900" keeps no port, because its text
  // differs from 5900 printed in decimal.
  bool single_colon = colon != std::string_view::npos && t.find(':') == colon;
  bool bracket = t.find(']') != std::string_view::npos;
  if (colon != std::string_view::npos && (bracket || single_colon) && plain_decimal_port(t.substr(colon + 1), port)) {
    out.port = port;
  }
  return out;
}

// The typed host's own port is ignored here: every endpoint that is not discovered uses
// stream_port. Duplicates are found by comparing the whole text with ASCII case folded.
std::vector<std::string> selka_endpoints(const Computer& c, const std::optional<std::string>& discovered) {
  std::vector<std::string> out;
  auto add = [&](std::string e) {
    for (const auto& have : out) {
      if (ascii_iequal(have, e)) return;
    }
    out.push_back(std::move(e));
  };
  if (discovered) add(*discovered);
  if (auto typed = split_optional_port(c.host)) add(endpoint_text(typed->host, c.stream_port));
  if (c.local_address) add(endpoint_text(*c.local_address, c.stream_port));
  if (c.tailscale_address) add(endpoint_text(*c.tailscale_address, c.stream_port));
  return out;
}

std::vector<HostPort> vnc_endpoints(const Computer& c, const std::optional<HostPort>& discovered) {
  std::vector<HostPort> out;
  auto add = [&](HostPort e) {
    if (e.host.empty()) return;
    for (const auto& have : out) {
      if (have.port == e.port && ascii_iequal(have.host, e.host)) return;
    }
    out.push_back(std::move(e));
  };
  if (discovered) add(*discovered);
  // A typed port wins over c.port, and the local address is tried only for a computer that has a
  // Bonjour name.
  if (auto typed = split_optional_port(c.host)) add({typed->host, typed->port.value_or(c.port)});
  if (c.bonjour_name && c.local_address) add({*c.local_address, c.port});
  if (c.tailscale_address) add({*c.tailscale_address, c.port});
  return out;
}

std::vector<uint8_t> session_quality_order(const Computer& c) {
  switch (c.quality) {
    case Quality::High: return {0};
    case Quality::Fast: return {1};
    case Quality::Automatic: break;
  }
  // Automatic quality picks index 1 alone for a tailnet host without a Bonjour name, and otherwise
  // tries 0 then 1.
  if (!c.bonjour_name && net::is_tailnet_host(base::trim_unicode_space(c.host))) return {1};
  return {0, 1};
}

std::optional<HostKey> host_key_bytes(const Computer& c) {
  if (!c.host_key) return std::nullopt;
  return parse_key_hex(*c.host_key);
}

void set_host_key(Computer& c, const HostKey& key) { c.host_key = hex_lower(key); }

std::optional<HostPlatform> parse_platform(std::string_view text) {
  std::string t(base::trim_unicode_space(text));
  std::transform(t.begin(), t.end(), t.begin(), ascii_lower);
  if (t == "mac") return HostPlatform::Mac;
  if (t == "win") return HostPlatform::Windows;
  return std::nullopt;
}

std::optional<HostPlatform> parse_platform(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_platform(std::string_view(*text));
}

void set_host_platform(Computer& c, HostPlatform p) {
  std::string_view want = host_platform_text(p);
  if (c.host_platform == want) return;
  // The Windows check reads the old platform text, so swap_control_command is cleared when moving
  // to Windows or away from it, and left alone between other platforms.
  const bool was_windows = runs_windows(std::nullopt, c.host_platform);
  c.host_platform = std::string(want);
  if (p == HostPlatform::Windows || was_windows) c.swap_control_command = false;
}

bool computer_is_complete(const Computer& c) {
  return !base::trim_unicode_space(c.name).empty() &&
         (c.bonjour_name || !base::trim_unicode_space(c.host).empty()) && c.port != 0 && c.stream_port != 0;
}

}  // namespace vt::store
