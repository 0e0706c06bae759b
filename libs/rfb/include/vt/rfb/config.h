#pragma once
// What an RFB connection attempt needs, candidate addresses and their parser,
// encoding numbers and names, and the Latin-1 conversions of the clipboard
// messages. Plain values; no input or output.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/base/utf8.h"

namespace vt::rfb {

inline constexpr uint16_t default_rfb_port = 5900;

// Encoding numbers as RFC 6143 and its registry define them.
namespace encoding {
inline constexpr int32_t raw = 0;
inline constexpr int32_t copy_rect = 1;
inline constexpr int32_t rre = 2;
inline constexpr int32_t hextile = 5;
inline constexpr int32_t zlib = 6;
inline constexpr int32_t zrle = 16;
inline constexpr int32_t cursor = -239;
inline constexpr int32_t desktop_size = -223;
inline constexpr int32_t last_rect = -224;
inline constexpr int32_t extended_desktop_size = -308;
inline constexpr int32_t fence = -312;
inline constexpr int32_t continuous_updates = -313;
}  // namespace encoding

// One candidate server address.
struct HostPort {
  std::string host;  // host name, IPv4 or IPv6 address without brackets
  uint16_t port = default_rfb_port;
  bool operator==(const HostPort&) const = default;
};

// A host alone, "host:port", or "[v6]:port"; a text with more than one colon
// and no brackets is a host alone; the port is 5900 when missing or not a
// number from 0 to 65535. Never fails.
HostPort parse_host_port(std::string_view text);

// The encodings offered by default, in order of preference.
std::vector<int32_t> default_encodings();

struct RfbConfig {
  // Every field but `addresses` at its default.
  explicit RfbConfig(std::vector<HostPort> addresses = {});

  std::vector<HostPort> addresses;
  // Pixel format per address: 1 = 16-bit RGB565, 0 = 32-bit; the address at
  // index i uses qualities[min(i, size - 1)]; empty counts as [0].
  std::vector<uint8_t> qualities{0};
  std::vector<int32_t> encodings = default_encodings();
  std::string username;
  std::string password;
  std::chrono::milliseconds connect_timeout{12'000};
  std::chrono::milliseconds handshake_timeout{15'000};
  // Once connected: bytes the server has not taken within this time end the
  // connection (a server that stopped reading).
  std::chrono::milliseconds write_timeout{10'000};
  bool shared = true;

  // The quality (0 or 1) for the address at `index`.
  uint8_t quality_for(std::size_t index) const;
};

// "Raw", "CopyRect", "RRE", "Hextile", "Zlib", "ZRLE", or the decimal number.
std::string encoding_name(int32_t encoding);
std::vector<std::string> encoding_names(std::span<const int32_t> encodings);

// The clipboard's Latin-1 conversions (cut text is Latin-1 on the wire).
using base::latin1_to_utf8;
using base::utf8_to_latin1;

}  // namespace vt::rfb
