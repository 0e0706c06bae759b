/*
 * Parses launch URLs in two forms and resolves them to a computer. vnc: URLs give a host, port,
 * user and display name, while vantrel: and selka: URLs give the id of a saved computer.
 * parse_launch_url picks the form by scheme. resolve_launch_target then matches the result against
 * saved computers or builds a new one.
 */
#include "vt/base/text.h"
#include "vt/store/launch_url.h"

#include <algorithm>

#include "vt/base/utf8.h"
#include "vt/net/host_address.h"

namespace vt::store {

namespace {
using base::hex_value;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<LaunchUrl> parse_vnc(std::string_view rest) {
  LaunchUrl url;
  url.kind = LaunchUrl::Kind::Vnc;
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto cut = rest.find_first_of("/#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string_view host_part = rest;
  // The last @ marks the end of the user info, so an @ inside the user part stays with the user.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_part = rest.substr(0, at);
    host_part = rest.substr(at + 1);
    std::string user = percent_decode(user_part.substr(0, user_part.find(':')));
    if (base::has_control_or_bidi(user)) return std::nullopt;
    if (!user.empty()) url.user = std::move(user);
  }
  std::string_view host;
  // A bracketed host runs to the first ], and a port is read only when a colon follows it
  // directly.
  if (!host_part.empty() && host_part.front() == '[') {
    auto close = host_part.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_part.substr(1, close - 1);
    if (close + 1 < host_part.size() && host_part[close + 1] == ':') {
      auto port = parse_port(host_part.substr(close + 2));
      if (!port) return std::nullopt;
      url.port = *port;
    }
  } else if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    auto port = parse_port(host_part.substr(colon + 1));
    if (!port) return std::nullopt;
    url.port = *port;
  } else {
    host = host_part;
  }
  if (host.empty()) return std::nullopt;
  if (query) url.name = launch_url_name(*query);
  url.host = percent_decode(host);
  // A decoded NUL would end the host where the system reads it ("127.0.0.1%00evil"
  // connects to 127.0.0.1 while "127.0.0.1\u{fffd}evil" is shown); no control or
  // bidirectional formatting character stands in a host, a user or a name.
  if (base::has_control_or_bidi(url.host) || (url.name && base::has_control_or_bidi(*url.name))) return std::nullopt;
  return url;
}

std::optional<LaunchUrl> parse_connect(std::string_view rest) {
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  if (rest.empty() || rest == "connect" || base::has_control_or_bidi(rest)) return std::nullopt;
  LaunchUrl url;
  url.kind = LaunchUrl::Kind::Connect;
  url.id = std::string(rest);
  return url;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) { return net::parse_port_number(text); }

// A + becomes a space and %XX becomes one byte, while a % without two hex digits after it is kept
// as written. Invalid UTF-8 in the result is replaced by utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  return base::utf8_lossy(bytes);
}

// Only the first name= parameter counts. If it decodes to blank text the result is nothing, even
// when a later name parameter is filled.
std::optional<std::string> launch_url_name(std::string_view query) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view param = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (param.starts_with("name=")) {
      std::string value = percent_decode(param.substr(5));
      if (base::trim_unicode_space(value).empty()) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

std::optional<LaunchUrl> parse_launch_url(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  auto colon = t.find(':');
  // The scheme must be non-empty and is matched case-insensitively; a leading // after it is
  // optional.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(t.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  std::string_view rest = t.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (scheme == "vnc") return parse_vnc(rest);
  if (scheme == "vantrel" || scheme == "selka") return parse_connect(rest);
  return std::nullopt;
}

std::optional<Computer> resolve_launch_target(const LaunchUrl& url, std::span<const Computer> computers) {
  if (url.kind == LaunchUrl::Kind::Connect) {
    for (const auto& c : computers) {
      if (c.id == url.id) return computer_clone(c);
    }
    return std::nullopt;
  }
  // A link matches a saved computer on the exact port and an ASCII case-insensitive host.
  // Otherwise a new ScreenSharing computer is built, named by the link's name or else its host.
  for (const auto& c : computers) {
    if (c.port == url.port && ascii_iequal(c.host, url.host)) return computer_clone(c);
  }
  Computer c = new_computer(url.name ? *url.name : url.host, url.host);
  c.port = url.port;
  c.username = url.user.value_or("");
  c.connection_mode = ConnectionMode::ScreenSharing;
  return c;
}

}  // namespace vt::store
