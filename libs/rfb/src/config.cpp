/*
 * Turns "host:port" text into a HostPort, lists the encodings asked for by default, picks a
 * quality by index, and names encodings for display.
 */
#include "vt/rfb/config.h"

#include <algorithm>
#include <optional>

#include "vt/net/host_address.h"

namespace vt::rfb {

HostPort parse_host_port(std::string_view text) {
  // A bracketed host such as "[::1]:5901" gives host "::1" and port 5901; without a closing
  // bracket the text falls through to the plain forms below.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']', 1);
    if (close != std::string_view::npos) {
      HostPort hp{std::string(text.substr(1, close - 1)), default_rfb_port};
      // A port that doesn't parse gives default_rfb_port.
      if (close + 1 < text.size() && text[close + 1] == ':')
        hp.port = vt::net::parse_port_number(text.substr(close + 2)).value_or(default_rfb_port);
      return hp;
    }
  }
  auto last = text.rfind(':');
  if (last == std::string_view::npos) return HostPort{std::string(text), default_rfb_port};
  // Two or more unbracketed colons mean a bare IPv6 address such as "fe80::1", so the whole text
  // is the host.
  if (text.substr(0, last).find(':') != std::string_view::npos) return HostPort{std::string(text), default_rfb_port};
  return HostPort{std::string(text.substr(0, last)), vt::net::parse_port_number(text.substr(last + 1)).value_or(default_rfb_port)};
}

std::vector<int32_t> default_encodings() {
  using namespace encoding;
  return {zlib, zrle, hextile, copy_rect, rre, raw, cursor, desktop_size, extended_desktop_size, last_rect, fence,
          continuous_updates};
}

RfbConfig::RfbConfig(std::vector<HostPort> addresses) : addresses(std::move(addresses)) {}

uint8_t RfbConfig::quality_for(std::size_t index) const {
  // Indexes past the end reuse the last quality: with {9, 6}, index 5 gives 6; no qualities gives
  // 0.
  if (qualities.empty()) return 0;
  return qualities[std::min(index, qualities.size() - 1)];
}

std::string encoding_name(int32_t e) {
  switch (e) {
    case encoding::raw:
      return "Raw";
    case encoding::copy_rect:
      return "CopyRect";
    case encoding::rre:
      return "RRE";
    case encoding::hextile:
      return "Hextile";
    case encoding::zlib:
      return "Zlib";
    case encoding::zrle:
      return "ZRLE";
    // Encodings without a name here, the pseudo-encodings included, show as their number.
    default:
      return std::to_string(e);
  }
}

std::vector<std::string> encoding_names(std::span<const int32_t> encodings) {
  std::vector<std::string> out;
  out.reserve(encodings.size());
  for (int32_t e : encodings) out.push_back(encoding_name(e));
  return out;
}

}  // namespace vt::rfb
