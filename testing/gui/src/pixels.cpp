/*
 * Reads and compares pixels of RGBA pictures taken from the test window: pixel_at fetches one
 * pixel, count_near counts pixels close to a colour inside a rectangle, and over blends a colour
 * onto a background to give the colour a test should expect.
 */
#include "vt/gui_testing/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vt::gui_testing {

Rgb pixel_at(const app::RgbaPicture& pic, int x, int y) {
  // Outside the picture a default Rgb is returned instead of reading past the buffer.
  if (x < 0 || y < 0 || static_cast<uint64_t>(x) >= pic.width || static_cast<uint64_t>(y) >= pic.height) return {};
  const uint8_t* p = &pic.pixels[(static_cast<size_t>(y) * pic.width + static_cast<size_t>(x)) * 4];
  return {p[0], p[1], p[2]};
}

// The rectangle is half-open, [min, max), clipped to the picture; a pixel counts when each channel
// lies within tolerance.
int count_near(const app::RgbaPicture& pic, ImVec2 min, ImVec2 max, Rgb color, int tolerance) {
  int n = 0;
  const int x0 = std::max(0, static_cast<int>(min.x)), y0 = std::max(0, static_cast<int>(min.y));
  const int x1 = std::min(static_cast<int>(pic.width), static_cast<int>(max.x));
  const int y1 = std::min(static_cast<int>(pic.height), static_cast<int>(max.y));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Rgb p = pixel_at(pic, x, y);
      if (std::abs(p.r - color.r) <= tolerance && std::abs(p.g - color.g) <= tolerance &&
          std::abs(p.b - color.b) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}

// fg is added whole, as an alpha-premultiplied colour: fg 100 over back 200 with a of 128 gives
// 100 + 200·127/255 ≈ 199.6, rounded to 200.
Rgb over(uint8_t r, uint8_t g, uint8_t b, uint8_t a, Rgb bg) {
  auto mix = [a](uint8_t fg, uint8_t back) {
    return static_cast<uint8_t>(std::lround(fg + back * (255.0 - a) / 255.0));
  };
  return {mix(r, bg.r), mix(g, bg.g), mix(b, bg.b)};
}

}  // namespace vt::gui_testing
