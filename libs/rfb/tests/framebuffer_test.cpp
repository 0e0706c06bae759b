/*
 * Drives Framebuffer directly, with no session or wire data in front of it. The tests pin down how
 * resize, the resized flag and the generation counter interact, and how the damage list is
 * clipped, pruned and capped. They also check that out-of-range writes and copies are clipped or
 * refused rather than overrunning, and that short pixel blocks write nothing. The vectorised row
 * converters are compared with a per-pixel formula at every length and alignment. Every colour
 * read back carries alpha 0xFF, whatever alpha byte was written.
 */
#include "vt/rfb/framebuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::rfb {
namespace {

// A default Framebuffer is 0 x 0, so every test that draws needs a resize first; the framebuffer
// is returned by value.
Framebuffer make(uint32_t w, uint32_t h) {
  Framebuffer fb;
  fb.resize(w, h);
  return fb;
}

// The resized flag starts set on a new framebuffer, so a consumer sees the first size without any
// resize call; clear_resized must come first for the later checks to mean anything.
TEST(Framebuffer, NewIsEmptyAndResizeMakesOpaqueBlack) {
  Framebuffer fb;
  EXPECT_EQ(fb.width(), 0u);
  EXPECT_TRUE(fb.resized());
  EXPECT_EQ(fb.generation(), 0u);
  EXPECT_FALSE(fb.update_pending());
  fb.clear_resized();
  // 0 x 0 is already the current size, so resize reports no change and the generation stays at 0;
  // only a real change bumps it.
  EXPECT_FALSE(fb.resize(0, 0));  // same size: nothing, not even the generation
  EXPECT_EQ(fb.generation(), 0u);
  EXPECT_TRUE(fb.resize(3, 2));
  EXPECT_EQ(fb.generation(), 1u);
  EXPECT_TRUE(fb.resized());
  ASSERT_EQ(fb.pixels().size(), 6u);
  for (uint32_t p : fb.pixels()) EXPECT_EQ(p, 0xFF000000u);
  // The colour is given without alpha and reads back as 0xFF123456, so writes force the top byte
  // to opaque.
  fb.fill_rect(0, 0, 3, 2, 0x123456);
  fb.add_damage(0, 0, 1, 1);
  fb.clear_resized();
  EXPECT_FALSE(fb.resize(3, 2));
  EXPECT_EQ(fb.pixel(1, 1), 0xFF123456u);
  EXPECT_EQ(fb.damage().size(), 1u);
  // A new size throws away both the pixels (back to black) and any pending damage, since the old
  // rectangles no longer describe this buffer.
  EXPECT_TRUE(fb.resize(4, 2));
  EXPECT_TRUE(fb.damage().empty());
  EXPECT_EQ(fb.pixel(1, 1), 0xFF000000u);
}

TEST(Framebuffer, DamageIsClippedDeduplicatedAndBounded) {
  Framebuffer fb = make(200, 200);
  fb.add_damage(0, 0, 100, 100);
  // Only the case "new rectangle lies inside the last entry" is dropped; the reverse order below
  // keeps both, so a larger rectangle never swallows earlier ones.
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
  // x + width would wrap to a small number in 32 bits; with saturating sums the rectangle stays
  // past the right edge and adds nothing.
  fb.add_damage(0xFFFFFFF0u, 0, 0xFFFFFFFFu, 1);  // saturating sums, outside
  EXPECT_EQ(fb.damage().size(), 1u);
  fb.take_damage();
  // 64 distinct 1x1 rectangles on different rows and columns: none contains another, so all are
  // kept and the list reaches its limit.
  for (uint32_t i = 0; i < 64; ++i) fb.add_damage(i * 3, i, 1, 1);
  EXPECT_EQ(fb.damage().size(), 64u);
  // Entry 65 turns the list into one bounding box: x spans 0 to 199 + 1 = 200 and y spans 0 to 150
  // + 1 = 151, giving {0, 0, 200, 151}.
  fb.add_damage(199, 150, 1, 1);  // the 65th collapses the list
  ASSERT_EQ(fb.damage().size(), 1u);
  EXPECT_EQ(fb.damage()[0], (PixelRect{0, 0, 200, 151}));
  fb.add_damage(0, 199, 1, 1);  // appended after the box
  EXPECT_EQ(fb.damage().size(), 2u);
}

TEST(Framebuffer, WritesAreClippedAndShortBlocksIgnored) {
  Framebuffer fb = make(4, 3);
  std::vector<uint32_t> v(6, 0x00ABCDEF);
  // A 3x3 write needs 9 values; with 5 the whole block is skipped rather than drawn in part.
  fb.put_pixels(0, 0, 3, 3, std::span(v).first(5));  // fewer than w*h: nothing
  EXPECT_EQ(fb.pixel(0, 0), 0xFF000000u);
  // Source rows are 3 values apart (the block width) even though only columns 2 and 3 fit on the
  // 4-wide screen; the rest of each row is dropped.
  fb.put_pixels(2, 1, 3, 2, v);  // overlaps the right edge
  EXPECT_EQ(fb.pixel(2, 1), 0xFFABCDEFu);
  EXPECT_EQ(fb.pixel(3, 2), 0xFFABCDEFu);
  EXPECT_EQ(fb.pixel(1, 1), 0xFF000000u);
  std::vector<uint8_t> bgrx = {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4};
  // Two pixels are supplied but only x = 3 is on screen; the 0x40 fourth byte is ignored and the
  // pixel reads back opaque.
  fb.put_bgrx(3, 0, 2, 1, bgrx);
  EXPECT_EQ(fb.pixel(3, 0), 0xFF302010u);
  // Three BGRX pixels need 12 bytes and only 8 are given, so nothing is written.
  fb.put_bgrx(0, 0, 3, 1, bgrx);  // short
  EXPECT_EQ(fb.pixel(0, 0), 0xFF000000u);
  fb.fill_rect(3, 2, 100, 100, 0xFF00FF00);
  EXPECT_EQ(fb.pixel(3, 2), 0xFF00FF00u);
  // These two calls start fully outside the buffer; they must return without writing or crashing.
  fb.fill_rect(4, 0, 1, 1, 0x111111);  // outside: nothing
  fb.put_pixels(100, 100, 1, 1, v);
}

// The vectorised row converters against the per-pixel rule, at every length
// around their step sizes (the scalar tail must pick up where the vector
// loop stopped) and, for RGB565, every value.
TEST(Framebuffer, RowConvertersMatchThePerPixelRuleAtEveryLength) {
  // The i / 256 term keeps the byte pattern from repeating every 256 bytes, so long rows see
  // varied input.
  std::vector<uint8_t> src(3 * 65536);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 256);
  // The reference widens each field by copying its top bits into the low bits, e.g. r5 = 31 gives
  // 31 * 8 + 31 / 4 = 255 and g6 = 63 gives 252 + 3 = 255, so full intensity maps to 255.
  auto rgb565 = [](const uint8_t* p) {
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8), r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
    return 0xFF000000u | ((r5 * 8 + r5 / 4) << 16) | ((g6 * 4 + g6 / 16) << 8) | (b5 * 8 + b5 / 4);
  };
  auto bgr = [](const uint8_t* p) { return 0xFF000000u | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]; };
  // Lengths 0 to 70 cross the vector step sizes, and offset 1 makes the source misaligned.
  for (uint32_t n = 0; n <= 70; ++n) {
    for (uint32_t offset : {0u, 1u}) {
      // The extra slot holds a sentinel that must survive, proving the converters write exactly n
      // values.
      std::vector<uint32_t> out(n + 1, 0x12345678u);
      rgb565_row(src.data() + offset, out.data(), n);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], rgb565(src.data() + offset + 2 * i)) << n << " " << i;
      EXPECT_EQ(out[n], 0x12345678u);
      bgr24_row(src.data() + offset, out.data(), n);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], bgr(src.data() + offset + 3 * i)) << n << " " << i;
      EXPECT_EQ(out[n], 0x12345678u);
    }
  }
  // Every 16-bit value, stored low byte first, so the RGB565 converter is checked on its whole
  // domain.
  std::vector<uint8_t> all(2 * 65536);
  for (uint32_t v = 0; v < 65536; ++v) all[2 * v] = static_cast<uint8_t>(v), all[2 * v + 1] = static_cast<uint8_t>(v >> 8);
  std::vector<uint32_t> out(65536);
  rgb565_row(all.data(), out.data(), 65536);
  for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(out[v], rgb565(all.data() + 2 * v)) << v;
}

TEST(Framebuffer, CopyRectOverlapsAndRefusesOutside) {
  Framebuffer fb = make(3, 12);
  // Row y is filled with the value y, so each pixel reads back as 0xFF000000 + its original row.
  for (uint32_t y = 0; y < 12; ++y) fb.fill_rect(0, y, 3, 1, y);
  // The arguments are source x, y, then destination x, y, then width, height. Source rows 0 to 9
  // land on rows 1 to 10; a top-down copy would smear row 0 down the block, so the expected y - 1
  // values prove the overlap is copied bottom-up.
  fb.copy_rect(0, 0, 0, 1, 3, 10);  // source above destination: bottom-up
  EXPECT_EQ(fb.pixel(0, 0), 0xFF000000u);
  for (uint32_t y = 1; y <= 10; ++y) EXPECT_EQ(fb.pixel(2, y), 0xFF000000u | (y - 1)) << y;
  EXPECT_EQ(fb.pixel(0, 11), 0xFF00000Bu);
  // Rows 2 to 4 move up to rows 0 to 2; after the previous copy row 2 holds the value 1, so pixel
  // (1, 0) becomes 0xFF000001.
  fb.copy_rect(0, 2, 0, 0, 3, 3);  // upwards
  EXPECT_EQ(fb.pixel(1, 0), 0xFF000001u);
  auto before = std::vector<uint32_t>(fb.pixels().begin(), fb.pixels().end());
  // Copies that stick out on either side are refused as a whole, not clipped; the 0xFFFFFFFF
  // source x also checks that sums do not wrap. The snapshot shows nothing moved.
  fb.copy_rect(0, 0, 1, 0, 3, 2);   // destination partly outside
  fb.copy_rect(0, 11, 0, 0, 1, 2);  // source partly outside
  fb.copy_rect(0xFFFFFFFFu, 0, 0, 0, 2, 2);
  EXPECT_EQ(std::vector<uint32_t>(fb.pixels().begin(), fb.pixels().end()), before);
}

// copy_region clips the rectangle to the screen and returns the part it copied, or nothing when no
// part is on screen.
TEST(Framebuffer, CopyRegionGivesMemoryOrder) {
  Framebuffer fb = make(4, 4);
  fb.fill_rect(1, 1, 1, 1, 0x112233);
  std::vector<uint8_t> out;
  EXPECT_FALSE(fb.copy_region(PixelRect{4, 0, 2, 2}, out));
  auto r = fb.copy_region(PixelRect{1, 1, 10, 1}, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PixelRect{1, 1, 3, 1}));
  ASSERT_EQ(out.size(), 12u);
  // Pixels are emitted as the bytes of each uint32 in memory: 0xFF112233 becomes 33 22 11 FF on a
  // little-endian host.
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)), (std::vector<uint8_t>{0x33, 0x22, 0x11, 0xFF}));
}

}  // namespace
}  // namespace vt::rfb
