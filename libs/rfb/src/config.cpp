#include "vt/rfb/config.h"

#include <algorithm>
#include <optional>

#include "vt/net/host_address.h"

namespace vt::rfb {

HostPort parse_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']', 1);
    if (close != std::string_view::npos) {
      HostPort hp{std::string(text.substr(1, close - 1)), default_rfb_port};
      if (close + 1 < text.size() && text[close + 1] == ':')
        hp.port = vt::net::parse_port_number(text.substr(close + 2)).value_or(default_rfb_port);
      return hp;
    }
  }
  auto last = text.rfind(':');
  if (last == std::string_view::npos) return HostPort{std::string(text), default_rfb_port};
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

std::string latin1_to_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::vector<uint8_t> utf8_to_latin1(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<uint8_t>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(text[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
    out.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : '?');
    i += len;
  }
  return out;
}

}  // namespace vt::rfb
