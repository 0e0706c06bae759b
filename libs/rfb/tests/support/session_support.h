#pragma once
// Helpers for driving an RfbSession in tests: building server byte streams and
// feeding them in chunks of any size.
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/rfb/session.h"

namespace vt::rfb {
// Readable failures in gtest.
inline void PrintTo(const RfbError& e, std::ostream* os) { *os << e.text(); }
}  // namespace vt::rfb

namespace vt::rfb::testing {

using Bytes = std::vector<uint8_t>;

// Appends big-endian integers, raw bytes and texts.
struct Wire {
  Bytes bytes;
  Wire& u8(uint32_t v);
  Wire& u16(uint32_t v);
  Wire& u32(uint32_t v);
  Wire& s32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Wire& text(std::string_view s);
  Wire& raw(const Bytes& b);
  // A length-prefixed string (u32 length).
  Wire& str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).text(s); }
  Wire& server_init(uint16_t w, uint16_t h, std::string_view name);
  // FramebufferUpdate header and a rectangle header.
  Wire& update(uint16_t rects) { return u8(0).u8(0).u16(rects); }
  Wire& rect(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t enc) { return u16(x).u16(y).u16(w).u16(h).s32(enc); }
  operator Bytes() const { return bytes; }  // NOLINT
  operator std::span<const uint8_t>() const { return bytes; }  // NOLINT
};

// Everything a session produced from one stream.
struct Outcome {
  Bytes output;
  std::vector<RfbSessionEvent> events;
  std::optional<RfbError> error;
  RfbState state = RfbState::ProtocolVersion;
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  uint64_t updates = 0;
  bool operator==(const Outcome&) const = default;
};

// Drains output and events from `s` into `o`.
void drain(RfbSession& s, Outcome& o);
// Feeds `stream` in chunks of `chunk` bytes (0: whole) to a new session made
// from `settings` and reports what came out. Stops at the first failure.
Outcome run(const RfbSessionSettings& settings, const Bytes& stream, std::size_t chunk = 0);
// Same, with chunks cut at the given boundaries.
Outcome run_split(const RfbSessionSettings& settings, const Bytes& stream, const std::vector<std::size_t>& cuts);

// Settings with the default encodings.
RfbSessionSettings settings(std::string user = "", std::string password = "", bool sixteen_bit = false);

// The bytes a session queues after ServerInit for a screen of w x h.
Bytes setup_messages(uint16_t w, uint16_t h, bool sixteen_bit = false);

// A 3.8 server with security None up to and including ServerInit.
Bytes handshake_38(uint16_t w, uint16_t h, std::string_view name = "test");

}  // namespace vt::rfb::testing
