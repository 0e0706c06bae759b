#pragma once
// Client-to-server RFB messages, byte by byte. Each encoder appends one
// complete message to `out`; padding bytes are always zero.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vt::rfb {

using Bytes = std::vector<uint8_t>;

// The pixel format the client asks for: 32-bit (blue, green, red, ignored in
// memory) or little-endian RGB565.
struct RfbPixelFormat {
  uint8_t bits_per_pixel;
  uint8_t depth;
  uint8_t big_endian;
  uint8_t true_colour;
  uint16_t red_max, green_max, blue_max;
  uint8_t red_shift, green_shift, blue_shift;
};
RfbPixelFormat pixel_format(bool sixteen_bit);

namespace msg {
inline constexpr uint8_t set_pixel_format = 0;
inline constexpr uint8_t set_encodings = 2;
inline constexpr uint8_t framebuffer_update_request = 3;
inline constexpr uint8_t key_event = 4;
inline constexpr uint8_t pointer_event = 5;
inline constexpr uint8_t client_cut_text = 6;
inline constexpr uint8_t enable_continuous_updates = 150;
inline constexpr uint8_t client_fence = 248;
}  // namespace msg

void put_set_pixel_format(Bytes& out, const RfbPixelFormat& format);
// At most 65535 encodings are sent (the first ones of the list).
void put_set_encodings(Bytes& out, std::span<const int32_t> encodings);
// Coordinates above 65535 are sent as 65535.
void put_update_request(Bytes& out, bool incremental, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void put_key_event(Bytes& out, uint32_t keysym, bool down);
void put_pointer_event(Bytes& out, uint8_t buttons, uint16_t x, uint16_t y);
// `text` is UTF-8; it goes out as Latin-1 (`utf8_to_latin1`).
void put_client_cut_text(Bytes& out, std::string_view text);
void put_enable_continuous_updates(Bytes& out, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// At most 64 payload bytes are sent.
void put_client_fence(Bytes& out, uint32_t flags, std::span<const uint8_t> payload);

}  // namespace vt::rfb
