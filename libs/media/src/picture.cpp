#include "vt/media/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vt::media {

YuvPicture yuv_view(const DisplayFrame& f) {
  return YuvPicture{f.y, f.cb, f.cr, f.width, f.height, f.chroma444, f.full_range};
}

YuvPicture yuv_view(const Planes& p) {
  return YuvPicture{p.y, p.cb, p.cr, p.width, p.height, p.chroma444, p.full_range};
}

namespace {

uint8_t to_byte(float v) {
  float r = std::round(v);  // halves away from zero
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<uint8_t>(r);
}

}  // namespace

std::vector<uint8_t> yuv_to_rgba(const YuvPicture& pic) {
  const uint64_t w = pic.width;
  const uint64_t h = pic.height;
  const uint64_t cw = pic.chroma444 ? w : (w + 1) / 2;
  const uint64_t ch = pic.chroma444 ? h : (h + 1) / 2;
  if (pic.y.size() < w * h || pic.cb.size() < cw * ch || pic.cr.size() < cw * ch) {
    throw std::invalid_argument("planes smaller than the picture");
  }
  const float y_offset = pic.full_range ? 0.0f : 16.0f;
  const float y_scale = pic.full_range ? 1.0f : 1.1643835f;
  const float c_scale = pic.full_range ? 1.0f : 1.1383928f;

  std::vector<uint8_t> out(w * h * 4);
  uint8_t* dst = out.data();
  for (uint64_t row = 0; row < h; ++row) {
    // Vertical chroma position: centred between luma rows.
    uint64_t y0 = 0, y1 = 0;
    float fy = 0;
    if (!pic.chroma444) {
      float v = std::max(static_cast<float>(row) / 2.0f - 0.25f, 0.0f);
      y0 = std::min(static_cast<uint64_t>(std::floor(v)), ch - 1);
      y1 = std::min(y0 + 1, ch - 1);
      fy = v - static_cast<float>(y0);
    }
    for (uint64_t col = 0; col < w; ++col) {
      float cb = 0, cr = 0;
      if (pic.chroma444) {
        cb = pic.cb[row * w + col];
        cr = pic.cr[row * w + col];
      } else {
        // Horizontal chroma position: aligned with the even luma columns.
        float u = static_cast<float>(col) / 2.0f;
        uint64_t x0 = std::min(static_cast<uint64_t>(std::floor(u)), cw - 1);
        uint64_t x1 = std::min(x0 + 1, cw - 1);
        float fx = u - static_cast<float>(x0);
        auto sample = [&](std::span<const uint8_t> c) {
          float top = static_cast<float>(c[y0 * cw + x1]) * fx + static_cast<float>(c[y0 * cw + x0]) * (1.0f - fx);
          float bottom =
              static_cast<float>(c[y1 * cw + x1]) * fx + static_cast<float>(c[y1 * cw + x0]) * (1.0f - fx);
          return bottom * fy + top * (1.0f - fy);
        };
        cb = sample(pic.cb);
        cr = sample(pic.cr);
      }
      float yy = (static_cast<float>(pic.y[row * w + col]) - y_offset) * y_scale;
      float pb = (cb - 128.0f) * c_scale;
      float pr = (cr - 128.0f) * c_scale;
      dst[0] = to_byte(yy + 1.5748f * pr);
      dst[1] = to_byte(yy - 0.187324f * pb - 0.468124f * pr);
      dst[2] = to_byte(yy + 1.8556f * pb);
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

std::vector<uint8_t> yuv_to_rgba(const DisplayFrame& frame) { return yuv_to_rgba(yuv_view(frame)); }

PictureDifference compare_rgba_images(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) throw std::invalid_argument("dimensioni diverse");
  double sum = 0;
  double sum_sq = 0;
  uint64_t count = 0;
  int largest = 0;
  for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      int d = std::abs(static_cast<int>(a[i + c]) - static_cast<int>(b[i + c]));
      sum += d;
      sum_sq += static_cast<double>(d) * d;
      largest = std::max(largest, d);
    }
    count += 3;
  }
  double n = static_cast<double>(std::max<uint64_t>(count, 1));
  double mse = sum_sq / n;
  PictureDifference r;
  r.mean = sum / n;
  r.psnr = mse != 0 ? 10.0 * std::log10(65025.0 / mse) : std::numeric_limits<double>::infinity();
  r.max = static_cast<uint8_t>(largest);
  return r;
}

}  // namespace vt::media
