/*
 * Builds server byte streams and runs an RfbSession over them, cut at chosen points, for tests.
 * Wire appends big-endian fields to its byte vector. run turns a fixed chunk size into cut
 * positions for run_split. run_split feeds each slice to a new session and drains its output and
 * events after every feed. finish then records the session's state, update count, size and pixels
 * in an Outcome.
 */
#include "session_support.h"

#include "vt/rfb/config.h"

namespace vt::rfb::testing {

Wire& Wire::u8(uint32_t v) {
  bytes.push_back(static_cast<uint8_t>(v));
  return *this;
}
// The cast in u8 keeps only the low byte, so u16(0x1234) appends 0x12 then 0x34, and u32 splits
// into two u16 halves.
Wire& Wire::u16(uint32_t v) { return u8(v >> 8).u8(v); }
Wire& Wire::u32(uint32_t v) { return u16(v >> 16).u16(v); }
Wire& Wire::text(std::string_view s) {
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}
Wire& Wire::raw(const Bytes& b) {
  bytes.insert(bytes.end(), b.begin(), b.end());
  return *this;
}
Wire& Wire::server_init(uint16_t w, uint16_t h, std::string_view name) {
  // ServerInit order: width, height, pixel format, then the u32-length-prefixed name.
  u16(w).u16(h);
  // The server's own pixel format (ignored by the client).
  u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).u8(0).u8(0).u8(0);
  return str(name);
}

void drain(RfbSession& s, Outcome& o) {
  Bytes out = s.take_output();
  o.output.insert(o.output.end(), out.begin(), out.end());
  while (auto e = s.pop_event()) o.events.push_back(std::move(*e));
}

namespace {
Outcome finish(RfbSession& s, Outcome o) {
  drain(s, o);
  o.state = s.state();
  o.updates = s.update_counter();
  auto fb = s.framebuffer()->lock();
  o.width = fb->width();
  o.height = fb->height();
  // Very large screens are compared by size alone, to keep tests fast.
  if (fb->pixels().size() <= (1u << 20)) o.pixels.assign(fb->pixels().begin(), fb->pixels().end());
  return o;
}
}  // namespace

Outcome run(const RfbSessionSettings& settings, const Bytes& stream, std::size_t chunk) {
  std::vector<std::size_t> cuts;
  if (chunk != 0)
    for (std::size_t i = chunk; i < stream.size(); i += chunk) cuts.push_back(i);
  return run_split(settings, stream, cuts);
}

Outcome run_split(const RfbSessionSettings& settings, const Bytes& stream, const std::vector<std::size_t>& cuts) {
  RfbSession s(settings);
  Outcome o;
  std::size_t start = 0;
  auto feed_to = [&](std::size_t end) {
    // After the first error nothing more is fed, and an empty or backward slice (duplicate or
    // unsorted cuts) is skipped, so start never moves back.
    if (o.error || end <= start) return;
    auto r = s.feed(std::span<const uint8_t>(stream).subspan(start, end - start));
    if (!r) o.error = r.error();
    start = end;
    drain(s, o);  // the owner drains after every feed
  };
  for (std::size_t c : cuts) feed_to(std::min(c, stream.size()));
  feed_to(stream.size());
  return finish(s, std::move(o));
}

RfbSessionSettings settings(std::string user, std::string password, bool sixteen_bit) {
  return RfbSessionSettings{std::move(user), std::move(password), default_encodings(), true, sixteen_bit};
}

Bytes setup_messages(uint16_t w, uint16_t h, bool sixteen_bit) {
  Bytes b;
  put_set_pixel_format(b, pixel_format(sixteen_bit));
  auto enc = default_encodings();
  put_set_encodings(b, enc);
  put_update_request(b, false, 0, 0, w, h);
  return b;
}

Bytes handshake_38(uint16_t w, uint16_t h, std::string_view name) {
  // Version 3.8, one security type offered (None), then a zero SecurityResult meaning success.
  return Wire{}.text("RFB 003.008\n").u8(1).u8(1).u32(0).server_init(w, h, name);
}

}  // namespace vt::rfb::testing
