// Y'CbCr to RGBA conversion against known colours and chroma positions, and
// the picture comparison figures.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "vt/media/picture.h"

namespace vt::media {
namespace {

std::array<uint8_t, 4> one_pixel(uint8_t y, uint8_t cb, uint8_t cr, bool full_range, bool chroma444) {
  std::vector<uint8_t> yp{y}, cbp{cb}, crp{cr};
  YuvPicture pic{yp, cbp, crp, 1, 1, chroma444, full_range};
  auto out = yuv_to_rgba(pic);
  return {out[0], out[1], out[2], out[3]};
}

TEST(YuvToRgba, KnownColours) {
  struct Row {
    uint8_t y, cb, cr;
    bool full;
    std::array<uint8_t, 3> rgb;
  };
  const Row rows[] = {
      {16, 128, 128, false, {0, 0, 0}},        // limited black
      {235, 128, 128, false, {255, 255, 255}}, // limited white
      {255, 128, 128, false, {255, 255, 255}}, // above white is limited, not 278
      {126, 128, 128, false, {128, 128, 128}},
      {63, 102, 240, false, {255, 1, 0}},      // BT.709 red
      {173, 42, 26, false, {0, 255, 1}},       // green
      {32, 240, 118, false, {1, 0, 255}},      // blue
      {200, 16, 240, false, {255, 178, 0}},    // out of gamut: each channel limited
      {128, 128, 128, true, {128, 128, 128}},  // full-range grey
      {54, 99, 255, true, {254, 0, 0}},
      {182, 30, 12, true, {0, 255, 0}},
      {0, 255, 0, true, {0, 36, 236}},
  };
  for (const Row& r : rows) {
    for (bool c444 : {true, false}) {
      auto px = one_pixel(r.y, r.cb, r.cr, r.full, c444);
      EXPECT_EQ((std::array<uint8_t, 3>{px[0], px[1], px[2]}), r.rgb)
          << "Y " << int(r.y) << " Cb " << int(r.cb) << " Cr " << int(r.cr) << (r.full ? " full" : " limited");
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST(YuvToRgba, ChromaIsInterpolatedBetweenSamples) {
  // 4 x 4 full-range picture, Y 100, Cr neutral; Cb varies over the 2 x 2 chroma plane,
  // so blue = 100 + 1.8556 x (Cb - 128) shows the chroma value used at each pixel.
  DisplayFrame f;
  f.width = 4;
  f.height = 4;
  f.full_range = true;
  f.y = Plane(std::vector<uint8_t>(16, 100), 4, 4);
  f.cb = Plane({128, 148, 168, 128}, 2, 2);
  f.cr = Plane(std::vector<uint8_t>(4, 128), 2, 2);
  auto rgba = yuv_to_rgba(f);
  ASSERT_EQ(rgba.size(), 64u);
  auto blue = [&](int x, int y) { return rgba[static_cast<std::size_t>((y * 4 + x) * 4 + 2)]; };
  EXPECT_EQ(blue(0, 0), 100);  // chroma (0,0) alone
  EXPECT_EQ(blue(1, 0), 119);  // columns 0 and 1 half and half: Cb 138
  EXPECT_EQ(blue(2, 0), 137);  // column 1 alone: Cb 148
  EXPECT_EQ(blue(0, 1), 119);  // rows 0 and 1 as 0.75 / 0.25: Cb 138
  EXPECT_EQ(blue(0, 2), 156);  // rows 0 and 1 as 0.25 / 0.75: Cb 158
  EXPECT_EQ(blue(3, 3), 100);  // last row and column clamp to chroma (1,1)
  EXPECT_EQ(rgba[0], 100);     // red untouched by Cb
}

TEST(YuvToRgba, OddSizesUseRoundedUpChroma) {
  DisplayFrame f;
  f.width = 3;
  f.height = 3;
  f.y = Plane(std::vector<uint8_t>(9, 235), 3, 3);
  f.cb = Plane(std::vector<uint8_t>(4, 128), 2, 2);
  f.cr = Plane(std::vector<uint8_t>(4, 128), 2, 2);
  auto rgba = yuv_to_rgba(f);
  ASSERT_EQ(rgba.size(), 36u);
  for (uint8_t v : rgba) EXPECT_EQ(v, 255);
  f.cr = Plane(std::vector<uint8_t>(2, 128), 2, 1);
  EXPECT_THROW(yuv_to_rgba(f), std::invalid_argument);
}

// The conversion written out pixel by pixel, in single precision as the
// shader does it, rounding with std::round.
std::vector<uint8_t> reference_rgba(const YuvPicture& p) {
  const uint64_t w = p.width, h = p.height;
  const uint64_t cw = p.chroma444 ? w : (w + 1) / 2, ch = p.chroma444 ? h : (h + 1) / 2;
  const std::size_t ys = p.y_stride ? p.y_stride : w, bs = p.cb_stride ? p.cb_stride : cw;
  const std::size_t rs = p.cr_stride ? p.cr_stride : cw;
  const float y_offset = p.full_range ? 0.0f : 16.0f;
  const float y_scale = p.full_range ? 1.0f : 1.1643835f;
  const float c_scale = p.full_range ? 1.0f : 1.1383928f;
  auto to_byte = [](float v) {
    float r = std::round(v);
    return static_cast<uint8_t>(r <= 0 ? 0 : r >= 255 ? 255 : r);
  };
  std::vector<uint8_t> out;
  for (uint64_t row = 0; row < h; ++row) {
    float v = std::max(static_cast<float>(row) / 2.0f - 0.25f, 0.0f);
    uint64_t y0 = std::min(static_cast<uint64_t>(std::floor(v)), ch - 1), y1 = std::min(y0 + 1, ch - 1);
    float fy = v - static_cast<float>(y0);
    for (uint64_t col = 0; col < w; ++col) {
      auto sample = [&](std::span<const uint8_t> c, std::size_t stride) {
        if (p.chroma444) return static_cast<float>(c[row * stride + col]);
        float u = static_cast<float>(col) / 2.0f;
        uint64_t x0 = std::min(static_cast<uint64_t>(std::floor(u)), cw - 1), x1 = std::min(x0 + 1, cw - 1);
        float fx = u - static_cast<float>(x0);
        float top = static_cast<float>(c[y0 * stride + x1]) * fx + static_cast<float>(c[y0 * stride + x0]) * (1 - fx);
        float bottom = static_cast<float>(c[y1 * stride + x1]) * fx + static_cast<float>(c[y1 * stride + x0]) * (1 - fx);
        return bottom * fy + top * (1 - fy);
      };
      float yy = (static_cast<float>(p.y[row * ys + col]) - y_offset) * y_scale;
      float pb = (sample(p.cb, bs) - 128.0f) * c_scale;
      float pr = (sample(p.cr, rs) - 128.0f) * c_scale;
      out.insert(out.end(), {to_byte(yy + 1.5748f * pr), to_byte(yy - 0.187324f * pb - 0.468124f * pr),
                             to_byte(yy + 1.8556f * pb), 255});
    }
  }
  return out;
}

TEST(YuvToRgba, SameBytesAsThePixelByPixelFormula) {
  struct Case {
    uint64_t w, h;
    bool c444;
    std::size_t pad;  // bytes after each row, as decoders leave them
  };
  std::mt19937 rng(1);
  for (Case c : {Case{256, 256, true, 0}, Case{67, 35, false, 13}, Case{33, 9, true, 3}, Case{16, 2, false, 0},
                 Case{9, 5, false, 0}, Case{1, 1, false, 0}}) {
    const uint64_t cw = c.c444 ? c.w : (c.w + 1) / 2, ch = c.c444 ? c.h : (c.h + 1) / 2;
    std::vector<uint8_t> y((c.w + c.pad) * c.h), cb((cw + c.pad) * ch), cr(cb.size());
    for (auto* plane : {&y, &cb, &cr})
      for (auto& v : *plane) v = static_cast<uint8_t>(rng());
    if (c.w == 256 && c.c444) {  // every (Y, Cb) pair, and Cr across its whole range
      for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = static_cast<uint8_t>(i % 256);
        cb[i] = static_cast<uint8_t>(i / 256);
        cr[i] = static_cast<uint8_t>(i * 7 + i / 256);
      }
    }
    for (bool full : {false, true}) {
      YuvPicture pic{y, cb, cr, c.w, c.h, c.c444, full, c.w + c.pad, cw + c.pad, cw + c.pad};
      EXPECT_TRUE(yuv_to_rgba(pic) == reference_rgba(pic))
          << c.w << " x " << c.h << (c.c444 ? " 4:4:4" : " 4:2:0") << (full ? " full" : " limited");
    }
  }
}

TEST(YuvToRgba, StridedPlanesMustHoldEveryRow) {
  std::vector<uint8_t> y(2 * 8 + 3), c(8);  // 4 x 3 luma with stride 8: one byte short
  YuvPicture pic{y, c, c, 4, 3, false, false, 8, 4, 4};
  EXPECT_THROW(yuv_to_rgba(pic), std::invalid_argument);
  y.push_back(0);
  pic.y = y;
  EXPECT_EQ(yuv_to_rgba(pic).size(), 48u);
  pic.y_stride = 3;  // below the width
  EXPECT_THROW(yuv_to_rgba(pic), std::invalid_argument);
  std::vector<uint8_t> out(47);
  pic.y_stride = 8;
  EXPECT_THROW(yuv_to_rgba(pic, out), std::invalid_argument);
}

TEST(CompareRgba, Figures) {
  std::vector<uint8_t> a(4 * 4), b(4 * 4);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i * 13);

  auto same = compare_rgba_images(a, b);
  EXPECT_EQ(same.mean, 0);
  EXPECT_TRUE(std::isinf(same.psnr) && same.psnr > 0);
  EXPECT_EQ(same.max, 0);

  // Alpha differences do not count.
  for (std::size_t i = 3; i < b.size(); i += 4) b[i] ^= 0xFF;
  EXPECT_EQ(compare_rgba_images(a, b).max, 0);

  // One sample off by 10 in 12 colour samples.
  b[5] = static_cast<uint8_t>(a[5] + 10);
  auto one = compare_rgba_images(a, b);
  EXPECT_NEAR(one.mean, 10.0 / 12.0, 1e-12);
  EXPECT_NEAR(one.psnr, 38.9226161, 1e-6);
  EXPECT_EQ(one.max, 10);

  // Every colour sample off by 1.
  std::vector<uint8_t> c = a;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (i % 4 != 3) c[i] = static_cast<uint8_t>(a[i] ^ 1);
  auto all = compare_rgba_images(a, c);
  EXPECT_DOUBLE_EQ(all.mean, 1.0);
  EXPECT_NEAR(all.psnr, 48.1308036, 1e-6);
  EXPECT_EQ(all.max, 1);
}

TEST(CompareRgba, EmptyImagesPartialPixelsAndLengthMismatch) {
  auto empty = compare_rgba_images({}, {});
  EXPECT_EQ(empty.mean, 0);
  EXPECT_TRUE(std::isinf(empty.psnr));
  EXPECT_EQ(empty.max, 0);

  // A trailing partial pixel is ignored.
  std::vector<uint8_t> a{1, 2, 3, 4, 9, 9}, b{1, 2, 3, 4, 0, 0};
  EXPECT_EQ(compare_rgba_images(a, b).max, 0);

  std::vector<uint8_t> short_one(4), long_one(8);
  try {
    compare_rgba_images(short_one, long_one);
    FAIL() << "different lengths must stop";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "dimensioni diverse");
  }
}

}  // namespace
}  // namespace vt::media
