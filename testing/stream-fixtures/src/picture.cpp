/*
 * Builds 8-bit planar YCbCr test pictures and measures how closely two pictures match. Every
 * generator starts from blank_picture, which sizes the three planes for the chroma format. The
 * test card is drawn in RGB and converted through picture_from_rgb with BT.709 limited-range
 * coefficients, where 4:2:0 chroma is the mean of each 2x2 block. The moving pattern is written
 * straight into the planes. PSNR sums squared error over all planes into one total, so every
 * sample counts equally.
 */
#include "vt/stream_fixtures/picture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vt::fixtures {
namespace {

// Rounds to the nearest integer, with halves going away from zero, before clamping. For example
// 240.4 gives 240, -3 gives 0 and 300 gives 255.
uint8_t clamp_u8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void check_size(int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("picture size must be positive");
}

// BT.709, limited range (Y 16..235, Cb/Cr 16..240).
struct Ycc {
  double y, cb, cr;
};
Ycc rgb_to_ycc(double r, double g, double b) {
  r /= 255.0;
  g /= 255.0;
  b /= 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double cb = (b - y) / 1.8556;
  const double cr = (r - y) / 1.5748;
  return {16.0 + 219.0 * y, 128.0 + 224.0 * cb, 128.0 + 224.0 * cr};
}

}  // namespace

// Fills luma with 16 and both chroma planes with 128, which is limited-range black with neutral
// colour. Plane sizes are multiplied as size_t, so large sizes do not overflow int. Invalid sizes
// throw before any allocation.
Picture blank_picture(int width, int height, Chroma chroma) {
  check_size(width, height);
  Picture p;
  p.width = width;
  p.height = height;
  p.chroma = chroma;
  const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // p.chroma is set above, so chroma_width and chroma_height reflect the requested format.
  const auto chroma_n = static_cast<std::size_t>(p.chroma_width()) * static_cast<std::size_t>(p.chroma_height());
  p.y.assign(luma, 16);
  p.cb.assign(chroma_n, 128);
  p.cr.assign(chroma_n, 128);
  return p;
}

// Input is packed R, G, B bytes, row by row. Any bytes past width * height * 3 are ignored, and
// shorter input throws.
Picture picture_from_rgb(std::span<const uint8_t> rgb, int width, int height, Chroma chroma) {
  Picture p = blank_picture(width, height, chroma);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (rgb.size() < w * h * 3) throw std::invalid_argument("RGB picture shorter than its size");
  // Chroma stays in double at full resolution, so 4:2:0 averaging rounds only once, at the end.
  std::vector<double> cb(w * h), cr(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const Ycc c = rgb_to_ycc(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    p.y[i] = clamp_u8(c.y);
    cb[i] = c.cb;
    cr[i] = c.cr;
  }
  if (chroma == Chroma::Yuv444) {
    for (std::size_t i = 0; i < w * h; ++i) {
      p.cb[i] = clamp_u8(cb[i]);
      p.cr[i] = clamp_u8(cr[i]);
    }
    return p;
  }
  const auto cw = static_cast<std::size_t>(p.chroma_width());
  const auto ch = static_cast<std::size_t>(p.chroma_height());
  // Each chroma sample averages the luma-resolution block it covers. The min() bounds clip a block
  // at the right or bottom edge, and n counts only the pixels actually summed. A 2x2 picture with
  // cr values 128, 128, 240 and 240 gives a mean of 184.
  for (std::size_t cy = 0; cy < ch; ++cy) {
    for (std::size_t cx = 0; cx < cw; ++cx) {
      double sb = 0, sr = 0;
      int n = 0;
      for (std::size_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y) {
        for (std::size_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
          sb += cb[y * w + x];
          sr += cr[y * w + x];
          ++n;
        }
      }
      p.cb[cy * cw + cx] = clamp_u8(sb / n);
      p.cr[cy * cw + cx] = clamp_u8(sr / n);
    }
  }
  return p;
}

// The top half holds eight vertical bars, the next quarter a left-to-right grey ramp, and the
// bottom quarter a checkerboard of 4-pixel squares.
std::vector<uint8_t> test_card_rgb(int width, int height) {
  check_size(width, height);
  static constexpr uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
      if (y < height / 2) {
        // x * 8 / width picks the bar. For width 64 and x = 20 this is 160 / 64 = 2, the third
        // bar.
        const auto* bar = kBars[std::min(7, x * 8 / width)];
        px[0] = bar[0];
        px[1] = bar[1];
        px[2] = bar[2];
      } else if (y < height * 3 / 4) {
        // The ramp runs from 0 at the left edge to 255 at the right. For width 5 and x = 2 this is
        // 510 / 4 = 127. Width 1 yields 0 and avoids dividing by zero.
        const auto v = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
        px[0] = px[1] = px[2] = v;
      } else {
        // Grid of 4-pixel squares: detail that a blurred or shifted decode loses.
        const uint8_t v = ((x / 4 + y / 4) % 2) ? 235 : 20;
        px[0] = px[1] = px[2] = v;
      }
    }
  }
  return rgb;
}

Picture still_picture(int width, int height, Chroma chroma) {
  return picture_from_rgb(test_card_rgb(width, height), width, height, chroma);
}

// Writes YCbCr directly and depends only on its arguments, so equal frame indices give equal
// pictures. t wraps at one million to keep the products small. The box side is at least 8 pixels,
// or a quarter of the height. If the width is not larger than the side, span becomes 1 and the box
// stays at x = 0. For a 96x64 picture the side is 16 and span is 80, so frame 25 puts the box at
// 100 % 80 = 20.
Picture moving_picture(int width, int height, Chroma chroma, uint64_t frame_index) {
  Picture p = blank_picture(width, height, chroma);
  const auto t = static_cast<int64_t>(frame_index % 1'000'000);
  // The box travels to the right, 4 pixels per frame, and starts again at the left edge.
  const int side = std::max(8, height / 4);
  const int span = std::max(1, width - side);
  const int box_x = static_cast<int>((t * 4) % span);
  const int box_y = std::max(0, (height - side) / 2);
  auto in_box = [&](int x, int y) { return x >= box_x && x < box_x + side && y >= box_y && y < box_y + side; };

  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The background is a diagonal ramp that shifts 3 steps per frame, mapped from 0..255 into
      // 16..235 (v = 255 gives 235). Inside the box, luma is a flat 200.
      const auto v = static_cast<int>((2 * x + y + 3 * t) % 256);
      p.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          in_box(x, y) ? 200 : static_cast<uint8_t>(16 + v * 219 / 255);
    }
  }
  // Maps a chroma position to luma coordinates on both axes. In 4:2:0 the top-left pixel of each
  // 2x2 block decides whether the chroma sample falls inside the box.
  const int sx = chroma == Chroma::Yuv444 ? 1 : 2;
  const int cw = p.chroma_width();
  for (int cy = 0; cy < p.chroma_height(); ++cy) {
    for (int cx = 0; cx < cw; ++cx) {
      const int x = cx * sx;
      const int y = cy * sx;
      const auto i = static_cast<std::size_t>(cy) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(cx);
      if (in_box(x, y)) {
        p.cb[i] = 90;
        p.cr[i] = 220;
      } else {
        // Background chroma stays within 64..191 and drifts with t.
        p.cb[i] = static_cast<uint8_t>(64 + (x / 2 + 2 * t) % 128);
        p.cr[i] = static_cast<uint8_t>(64 + (y / 2 + t) % 128);
      }
    }
  }
  return p;
}

namespace {

struct Sse {
  double sum = 0;
  std::size_t n = 0;
};
// Throws on a length mismatch before adding anything. Otherwise it adds the squared differences
// and the sample count to the running totals.
void add_sse(Sse& s, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) throw std::invalid_argument("planes of different length");
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    s.sum += d * d;
  }
  s.n += a.size();
}
// An empty or identical input gives infinity instead of dividing by zero. An MSE of 1 gives 10 *
// log10(65025), about 48.13 dB.
double psnr_of(const Sse& s) {
  if (s.n == 0 || s.sum == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (s.sum / static_cast<double>(s.n)));
}

}  // namespace

double plane_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Sse s;
  add_sse(s, a, b);
  return psnr_of(s);
}

// Pictures must match in size and chroma format, or the call throws. One combined MSE covers Y, Cb
// and Cr, so the plane with the most samples weighs most.
double picture_psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.chroma != b.chroma) {
    throw std::invalid_argument("pictures of different size or chroma format");
  }
  Sse s;
  add_sse(s, a.y, b.y);
  add_sse(s, a.cb, b.cb);
  add_sse(s, a.cr, b.cr);
  return psnr_of(s);
}

}  // namespace vt::fixtures
