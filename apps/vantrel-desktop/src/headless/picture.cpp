/*
 * Resizes a reference picture bilinearly and compares a received picture with it. compare_pictures
 * hands both byte ranges to media::compare_rgba_images directly when the sizes and byte counts
 * agree. Otherwise it first resamples the reference to the received size and compares only the
 * bytes both buffers have.
 */
#include "headless/picture.h"

#include <algorithm>
#include <cmath>

namespace vt::app {

RgbaPicture resample_bilinear(const RgbaPicture& expected, uint64_t dw, uint64_t dh) {
  RgbaPicture out;
  out.width = dw;
  out.height = dh;
  out.pixels.assign(dw * dh * 4, 0);
  const uint64_t sw = expected.width;
  const uint64_t sh = expected.height;
  // A reference without pixels (or with fewer bytes than its size says)
  // stays black.
  if (sw == 0 || sh == 0 || expected.pixels.size() < sw * sh * 4 || dw == 0 || dh == 0) return out;
  // Source pixels per destination pixel; shrinking 100 to 50 gives 2.
  const float sx = static_cast<float>(sw) / static_cast<float>(dw);
  const float sy = static_cast<float>(sh) / static_cast<float>(dh);
  const float max_x = static_cast<float>(sw - 1);
  const float max_y = static_cast<float>(sh - 1);

  struct Tap {
    uint64_t x0, x1;
    float w;
  };
  // Column positions and weights are computed once and reused for every row.
  std::vector<Tap> columns(dw);
  for (uint64_t x = 0; x < dw; ++x) {
    // Centre sampling: destination x maps to (x + 0.5)·sx − 0.5, so with sx = 2, x = 0 lands at
    // 0.5, halfway between source columns 0 and 1. The clamp makes the edges repeat.
    float fx = std::clamp((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f, max_x);
    auto x0 = static_cast<uint64_t>(std::floor(fx));
    // At the last column both taps are the same pixel, so the weight has no effect there.
    columns[x] = {x0, std::min(x0 + 1, sw - 1), fx - static_cast<float>(x0)};
  }
  const uint8_t* src = expected.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (uint64_t y = 0; y < dh; ++y) {
    float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, max_y);
    auto y0 = static_cast<uint64_t>(std::floor(fy));
    uint64_t y1 = std::min(y0 + 1, sh - 1);
    float wy = fy - static_cast<float>(y0);
    const uint8_t* row0 = src + y0 * sw * 4;
    const uint8_t* row1 = src + y1 * sw * 4;
    for (uint64_t x = 0; x < dw; ++x) {
      const Tap& t = columns[x];
      const uint8_t* p00 = row0 + t.x0 * 4;
      const uint8_t* p10 = row0 + t.x1 * 4;
      const uint8_t* p01 = row1 + t.x0 * 4;
      const uint8_t* p11 = row1 + t.x1 * 4;
      for (int c = 0; c < 4; ++c) {
        float top = static_cast<float>(p00[c]) * (1.0f - t.w) + static_cast<float>(p10[c]) * t.w;
        float bottom = static_cast<float>(p01[c]) * (1.0f - t.w) + static_cast<float>(p11[c]) * t.w;
        float v = top * (1.0f - wy) + bottom * wy;
        *dst++ = static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

PictureDifference compare_pictures(const RgbaPicture& actual, const RgbaPicture& expected) {
  const uint64_t bytes = actual.width * actual.height * 4;
  // Bytes beyond width × height × 4 in the received buffer are left out of the comparison.
  std::span<const uint8_t> a(actual.pixels.data(), std::min<std::size_t>(actual.pixels.size(), bytes));
  if (expected.width == actual.width && expected.height == actual.height && expected.pixels.size() == a.size()) {
    return media::compare_rgba_images(a, expected.pixels);
  }
  RgbaPicture resampled = resample_bilinear(expected, actual.width, actual.height);
  // If the received buffer is shorter than its size implies, only the overlapping bytes are
  // compared.
  std::span<const uint8_t> b(resampled.pixels.data(), std::min(resampled.pixels.size(), a.size()));
  return media::compare_rgba_images(a.first(b.size()), b);
}

}  // namespace vt::app
