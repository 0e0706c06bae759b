#pragma once
// Big-endian fields and server pixels as 0xFFRRGGBB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vt/rfb/framebuffer.h"

namespace vt::rfb {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A little-endian RGB565 pixel as 0xFFRRGGBB.
inline uint32_t rgb565_pixel(uint8_t p0, uint8_t p1) {
  uint32_t v = p0 | (uint32_t{p1} << 8);
  uint32_t r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
  uint32_t r = r5 * 8 + r5 / 4, g = g6 * 4 + g6 / 16, b = b5 * 8 + b5 / 4;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}
// Blue, green, red (and an ignored byte) as 0xFFRRGGBB.
inline uint32_t bgr_pixel(const uint8_t* p) {
  return 0xFF000000u | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// The first min(bytes / 2, max_pixels) RGB565 pixels.
inline std::vector<uint32_t> rgb565_to_argb(std::span<const uint8_t> bytes, std::size_t max_pixels) {
  const std::size_t n = std::min(bytes.size() / 2, max_pixels);
  std::vector<uint32_t> out(n);
  rgb565_row(bytes.data(), out.data(), static_cast<uint32_t>(n));
  return out;
}

}  // namespace vt::rfb
