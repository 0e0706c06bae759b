/*
 * Encodes RFB client-to-server messages by appending them to a caller's byte buffer: a type byte,
 * then big-endian fields and zero padding in wire order. The three anonymous-namespace helpers
 * handle byte order and padding, and each put_ function writes one whole message, so a buffer
 * holding several can be sent as it is. Values too large for a 16-bit field are clamped, and
 * over-long lists or payloads are cut to the length their count field allows.
 */
#include "vt/rfb/messages.h"

#include <algorithm>

#include "vt/rfb/config.h"
#include "vt/rfb/limits.h"

namespace vt::rfb {
namespace {

void put_u16(Bytes& out, uint32_t v) {
  // Values over 65535 are clamped, not truncated: a width of 70000 goes out as 65535 instead of
  // wrapping to 4464.
  uint16_t c = static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
  out.push_back(static_cast<uint8_t>(c >> 8));
  out.push_back(static_cast<uint8_t>(c));
}
void put_u32(Bytes& out, uint32_t v) {
  // Shifts of 24, 16, 8 and 0 put the most significant byte first, as every RFB field is
  // big-endian.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_zeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

}  // namespace

RfbPixelFormat pixel_format(bool sixteen_bit) {
  // These formats match the session's decoders: rgb565_pixel reads the sixteen-bit one and
  // bgr_pixel the 32-bit one.
  if (sixteen_bit) return RfbPixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  return RfbPixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
}

void put_set_pixel_format(Bytes& out, const RfbPixelFormat& f) {
  out.push_back(msg::set_pixel_format);
  put_zeros(out, 3);
  out.push_back(f.bits_per_pixel);
  out.push_back(f.depth);
  out.push_back(f.big_endian);
  out.push_back(f.true_colour);
  put_u16(out, f.red_max);
  put_u16(out, f.green_max);
  put_u16(out, f.blue_max);
  out.push_back(f.red_shift);
  out.push_back(f.green_shift);
  out.push_back(f.blue_shift);
  put_zeros(out, 3);
}

void put_set_encodings(Bytes& out, std::span<const int32_t> encodings) {
  // The count field is 16 bits, so any encodings past the first 65535 are dropped and the count
  // matches what follows.
  std::size_t n = std::min<std::size_t>(encodings.size(), 65535);
  out.push_back(msg::set_encodings);
  out.push_back(0);
  put_u16(out, static_cast<uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_u32(out, static_cast<uint32_t>(encodings[i]));
}

void put_update_request(Bytes& out, bool incremental, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  out.push_back(msg::framebuffer_update_request);
  out.push_back(incremental ? 1 : 0);
  put_u16(out, x);
  put_u16(out, y);
  put_u16(out, w);
  put_u16(out, h);
}

void put_key_event(Bytes& out, uint32_t keysym, bool down) {
  out.push_back(msg::key_event);
  out.push_back(down ? 1 : 0);
  put_zeros(out, 2);
  put_u32(out, keysym);
}

void put_pointer_event(Bytes& out, uint8_t buttons, uint16_t x, uint16_t y) {
  out.push_back(msg::pointer_event);
  out.push_back(buttons);
  put_u16(out, x);
  put_u16(out, y);
}

void put_client_cut_text(Bytes& out, std::string_view text) {
  Bytes latin1 = utf8_to_latin1(text);
  out.push_back(msg::client_cut_text);
  put_zeros(out, 3);
  // The length is the size of the converted Latin-1 bytes, which can be fewer than the UTF-8 bytes
  // passed in.
  put_u32(out, static_cast<uint32_t>(latin1.size()));
  out.insert(out.end(), latin1.begin(), latin1.end());
}

void put_enable_continuous_updates(Bytes& out, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  out.push_back(msg::enable_continuous_updates);
  // The 1 is the enable flag; the rectangle follows.
  out.push_back(1);
  put_u16(out, x);
  put_u16(out, y);
  put_u16(out, w);
  put_u16(out, h);
}

void put_client_fence(Bytes& out, uint32_t flags, std::span<const uint8_t> payload) {
  // The payload is cut to limits::max_fence_payload, and its length goes in the single byte after
  // the flags, followed by exactly that many bytes.
  std::size_t n = std::min(payload.size(), limits::max_fence_payload);
  out.push_back(msg::client_fence);
  put_zeros(out, 3);
  put_u32(out, flags);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace vt::rfb
