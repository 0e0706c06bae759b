/*
 * Checks the window's opening size against a table of work areas and DPIs, and that the bundled
 * app icon decodes as a 256 by 256 RGBA picture.
 */
#include "shell/window_size.h"

#include "app/app_icon.h"
#include "headless/picture.h"

#include <gtest/gtest.h>

namespace vt::app {
namespace {

TEST(InitialWindowSize, FromWorkAreaAndDpi) {
  using platform::WorkArea;
  struct Case {
    std::optional<WorkArea> area;
    float dpi;
    LogicalSize expected;
  };
  // Missing, zero-width or zero-DPI inputs all fall back to the 1280 x 800 default, as do the
  // first and fourth rows.
  const Case cases[] = {
      {WorkArea{0, 0, 1920, 1040}, 96, {1280, 800}},
      {WorkArea{0, 0, 1366, 728}, 96, {0.9f * 1366.0f, 0.9f * 728.0f - 40.0f}},  // 1229.4 x 615.2
      {WorkArea{0, 0, 1920, 1040}, 192, {864, 428}},
      {std::nullopt, 96, {1280, 800}},
      {WorkArea{0, 0, 300, 200}, 96, {480, 320}},
      {WorkArea{0, 0, 0, 800}, 96, {1280, 800}},       // empty width: unknown
      {WorkArea{0, 0, 1920, 1040}, 0, {1280, 800}},    // no DPI
      {WorkArea{100, 50, 1540, 950}, 144, {864, 500}}, // offset area, 1.5x
  };
  for (const auto& c : cases) {
    const LogicalSize got = initial_window_size({c.area, c.dpi});
    // EXPECT_FLOAT_EQ allows a few units in the last place, so expected values built from float
    // products still match.
    EXPECT_FLOAT_EQ(got.width, c.expected.width) << c.dpi;
    EXPECT_FLOAT_EQ(got.height, c.expected.height) << c.dpi;
  }
  // 32-bit float arithmetic, unrounded
  const LogicalSize odd = initial_window_size({WorkArea{0, 0, 1366, 728}, 96});
  EXPECT_NEAR(odd.width, 1229.4f, 1e-3f);
  EXPECT_NEAR(odd.height, 615.2f, 1e-3f);
}

TEST(AppIcon, IsA256PixelSquarePng) {
  const auto icon = decode_png_rgba(app_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  // Byte 3 is the alpha of the top-left pixel.
  EXPECT_EQ(icon->pixels[3], 0);  // rounded corners are transparent
  // The centre pixel (128, 128) has its alpha at (128 * 256 + 128) * 4 + 3 = 131587.
  EXPECT_EQ(icon->pixels[(128 * 256 + 128) * 4 + 3], 255);
}

}  // namespace
}  // namespace vt::app
