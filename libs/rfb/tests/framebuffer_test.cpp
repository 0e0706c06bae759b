#include "vt/rfb/framebuffer.h"

#include <gtest/gtest.h>

namespace vt::rfb {
namespace {

Framebuffer make(uint32_t w, uint32_t h) {
  Framebuffer fb;
  fb.resize(w, h);
  return fb;
}

TEST(Framebuffer, NewIsEmptyAndResizeMakesOpaqueBlack) {
  Framebuffer fb;
  EXPECT_EQ(fb.width(), 0u);
  EXPECT_TRUE(fb.resized());
  EXPECT_EQ(fb.generation(), 0u);
  EXPECT_FALSE(fb.update_pending());
  fb.clear_resized();
  EXPECT_FALSE(fb.resize(0, 0));  // same size: nothing, not even the generation
  EXPECT_EQ(fb.generation(), 0u);
  EXPECT_TRUE(fb.resize(3, 2));
  EXPECT_EQ(fb.generation(), 1u);
  EXPECT_TRUE(fb.resized());
  ASSERT_EQ(fb.pixels().size(), 6u);
  for (uint32_t p : fb.pixels()) EXPECT_EQ(p, 0xFF000000u);
  fb.fill_rect(0, 0, 3, 2, 0x123456);
  fb.add_damage(0, 0, 1, 1);
  fb.clear_resized();
  EXPECT_FALSE(fb.resize(3, 2));
  EXPECT_EQ(fb.pixel(1, 1), 0xFF123456u);
  EXPECT_EQ(fb.damage().size(), 1u);
  EXPECT_TRUE(fb.resize(4, 2));
  EXPECT_TRUE(fb.damage().empty());
  EXPECT_EQ(fb.pixel(1, 1), 0xFF000000u);
}

TEST(Framebuffer, DamageIsClippedDeduplicatedAndBounded) {
  Framebuffer fb = make(200, 200);
  fb.add_damage(0, 0, 100, 100);
  fb.add_damage(10, 10, 5, 5);  // inside the last entry
  EXPECT_EQ(fb.damage().size(), 1u);
  fb.take_damage();
  fb.add_damage(10, 10, 5, 5);
  fb.add_damage(0, 0, 100, 100);
  EXPECT_EQ(fb.damage().size(), 2u);
  fb.take_damage();
  fb.add_damage(300, 0, 5, 5);    // outside
  fb.add_damage(5, 5, 0, 4);      // empty
  fb.add_damage(190, 190, 50, 50);  // clipped
  ASSERT_EQ(fb.damage().size(), 1u);
  EXPECT_EQ(fb.damage()[0], (PixelRect{190, 190, 10, 10}));
  fb.add_damage(0xFFFFFFF0u, 0, 0xFFFFFFFFu, 1);  // saturating sums, outside
  EXPECT_EQ(fb.damage().size(), 1u);
  fb.take_damage();
  for (uint32_t i = 0; i < 64; ++i) fb.add_damage(i * 3, i, 1, 1);
  EXPECT_EQ(fb.damage().size(), 64u);
  fb.add_damage(199, 150, 1, 1);  // the 65th collapses the list
  ASSERT_EQ(fb.damage().size(), 1u);
  EXPECT_EQ(fb.damage()[0], (PixelRect{0, 0, 200, 151}));
  fb.add_damage(0, 199, 1, 1);  // appended after the box
  EXPECT_EQ(fb.damage().size(), 2u);
}

TEST(Framebuffer, WritesAreClippedAndShortBlocksIgnored) {
  Framebuffer fb = make(4, 3);
  std::vector<uint32_t> v(6, 0x00ABCDEF);
  fb.put_pixels(0, 0, 3, 3, std::span(v).first(5));  // fewer than w*h: nothing
  EXPECT_EQ(fb.pixel(0, 0), 0xFF000000u);
  fb.put_pixels(2, 1, 3, 2, v);  // overlaps the right edge
  EXPECT_EQ(fb.pixel(2, 1), 0xFFABCDEFu);
  EXPECT_EQ(fb.pixel(3, 2), 0xFFABCDEFu);
  EXPECT_EQ(fb.pixel(1, 1), 0xFF000000u);
  std::vector<uint8_t> bgrx = {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4};
  fb.put_bgrx(3, 0, 2, 1, bgrx);
  EXPECT_EQ(fb.pixel(3, 0), 0xFF302010u);
  fb.put_bgrx(0, 0, 3, 1, bgrx);  // short
  EXPECT_EQ(fb.pixel(0, 0), 0xFF000000u);
  fb.fill_rect(3, 2, 100, 100, 0xFF00FF00);
  EXPECT_EQ(fb.pixel(3, 2), 0xFF00FF00u);
  fb.fill_rect(4, 0, 1, 1, 0x111111);  // outside: nothing
  fb.put_pixels(100, 100, 1, 1, v);
}

TEST(Framebuffer, CopyRectOverlapsAndRefusesOutside) {
  Framebuffer fb = make(3, 12);
  for (uint32_t y = 0; y < 12; ++y) fb.fill_rect(0, y, 3, 1, y);
  fb.copy_rect(0, 0, 0, 1, 3, 10);  // source above destination: bottom-up
  EXPECT_EQ(fb.pixel(0, 0), 0xFF000000u);
  for (uint32_t y = 1; y <= 10; ++y) EXPECT_EQ(fb.pixel(2, y), 0xFF000000u | (y - 1)) << y;
  EXPECT_EQ(fb.pixel(0, 11), 0xFF00000Bu);
  fb.copy_rect(0, 2, 0, 0, 3, 3);  // upwards
  EXPECT_EQ(fb.pixel(1, 0), 0xFF000001u);
  auto before = std::vector<uint32_t>(fb.pixels().begin(), fb.pixels().end());
  fb.copy_rect(0, 0, 1, 0, 3, 2);   // destination partly outside
  fb.copy_rect(0, 11, 0, 0, 1, 2);  // source partly outside
  fb.copy_rect(0xFFFFFFFFu, 0, 0, 0, 2, 2);
  EXPECT_EQ(std::vector<uint32_t>(fb.pixels().begin(), fb.pixels().end()), before);
}

TEST(Framebuffer, CopyRegionGivesMemoryOrder) {
  Framebuffer fb = make(4, 4);
  fb.fill_rect(1, 1, 1, 1, 0x112233);
  std::vector<uint8_t> out;
  EXPECT_FALSE(fb.copy_region(PixelRect{4, 0, 2, 2}, out));
  auto r = fb.copy_region(PixelRect{1, 1, 10, 1}, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PixelRect{1, 1, 3, 1}));
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)), (std::vector<uint8_t>{0x33, 0x22, 0x11, 0xFF}));
}

}  // namespace
}  // namespace vt::rfb
