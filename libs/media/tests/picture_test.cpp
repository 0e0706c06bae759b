// Y'CbCr to RGBA conversion against known colours and chroma positions, and
// the picture comparison figures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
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
  f.y.assign(16, 100);
  f.cb = {128, 148, 168, 128};
  f.cr.assign(4, 128);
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
  f.y.assign(9, 235);
  f.cb.assign(4, 128);
  f.cr.assign(4, 128);
  auto rgba = yuv_to_rgba(f);
  ASSERT_EQ(rgba.size(), 36u);
  for (uint8_t v : rgba) EXPECT_EQ(v, 255);
  f.cr.resize(3);
  EXPECT_THROW(yuv_to_rgba(f), std::invalid_argument);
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
