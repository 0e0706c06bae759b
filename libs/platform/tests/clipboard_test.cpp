/*
 * Tests the bitmap conversions. dib_to_rgba reads a device-independent bitmap, made of a header,
 * optional channel masks, a colour table and padded rows stored bottom-up or top-down, into RGBA
 * pixels with the top row first, and refuses layouts and sizes it does not handle. rgba_to_dib
 * writes the reverse as a 32-bit bottom-up bitmap, dib_to_bmp_file and bmp_file_to_dib add and
 * remove the 14-byte file header, and png_to_dib decodes PNG bytes to the same bitmap. The dib
 * helper builds test bitmaps field by field at their little-endian offsets.
 */
#include "vt/platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vt::platform;
using vt::png::RgbaPicture;

namespace {

// Writes v little-endian: lowest byte first.
void put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Defaults: 40-byte header, 2 by 2 pixels, 32 bits, no compression, no colour table.
struct DibSpec {
  uint32_t header = 40;
  int32_t width = 2;
  int32_t height = 2;
  uint16_t bits = 32;
  uint32_t compression = 0;
  uint32_t colours = 0;
  std::vector<uint32_t> masks;  // written after the 40 header bytes
};

// A bitmap with the given header whose stored rows are `rows` (already padded).
std::vector<uint8_t> dib(const DibSpec& s, const std::vector<uint8_t>& rows) {
  // Masks that do not fit in the header still get room: three masks after a 40-byte header give 52
  // bytes, while a 56-byte header already holds four.
  std::vector<uint8_t> b(std::max<std::size_t>(s.header, 40 + 4 * s.masks.size()), 0);
  put32(b, 0, s.header);
  put32(b, 4, static_cast<uint32_t>(s.width));
  put32(b, 8, static_cast<uint32_t>(s.height));
  // Offset 12 is the plane count, 14 the bits per pixel, 16 the compression and 32 the number of
  // colour-table entries.
  b[12] = 1;
  b[14] = static_cast<uint8_t>(s.bits);
  b[15] = static_cast<uint8_t>(s.bits >> 8);
  put32(b, 16, s.compression);
  put32(b, 32, s.colours);
  for (std::size_t i = 0; i < s.masks.size(); ++i) put32(b, 40 + 4 * i, s.masks[i]);
  // Four bytes per colour entry, filled with 0xEE so that any read of the table as pixels shows in
  // the result. The product is 32-bit, so 0x40000000 entries wrap to no bytes at all.
  b.resize(b.size() + 4 * s.colours, 0xEE);
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

std::vector<uint8_t> rgba(std::initializer_list<uint8_t> px) { return px; }

}  // namespace

TEST(DibToRgba, ReadsTheLayoutsItAccepts) {
  struct Case {
    const char* name;
    DibSpec spec;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> want;  // RGBA, top row first
  };
  const std::vector<Case> cases = {
      {"32-bit bottom-up, fourth bytes are the alpha",
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, /*top:*/ 9, 10, 11, 12, 13, 14, 15, 0},
       rgba({11, 10, 9, 12, 15, 14, 13, 0, 3, 2, 1, 4, 7, 6, 5, 8})},
      {"32-bit top-down",
       {.height = -2},
       {9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       rgba({11, 10, 9, 12, 15, 14, 13, 0, 3, 2, 1, 4, 7, 6, 5, 8})},
      {"32-bit, every fourth byte 0: opaque",
       {.width = 1, .height = 1},
       {0x00, 0x00, 0xFF, 0x00},
       rgba({0xFF, 0, 0, 255})},
      {"24-bit rows padded to 4 bytes, colour table skipped",
       {.width = 1, .height = 2, .bits = 24, .colours = 2},
       {1, 2, 3, 0, 4, 5, 6, 0},
       rgba({6, 5, 4, 255, 3, 2, 1, 255})},
      {"bitfields after a 40-byte header: no alpha mask",
       {.width = 1, .height = 1, .compression = 3, .masks = {0x00FF0000, 0x0000FF00, 0x000000FF}},
       {0x30, 0x20, 0x10, 0x77},
       rgba({0x10, 0x20, 0x30, 255})},
      {"bitfields 5-6-5 in a 32-bit pixel scaled to 8 bits, alpha mask in a larger header",
       {.header = 56, .width = 1, .height = 1, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F, 0xFF000000}},
       {0xFF, 0xFF, 0x00, 0x80},
       rgba({255, 255, 255, 0x80})},
      {"bitfields with a zero mask",
       {.header = 56, .width = 1, .height = 1, .compression = 3, .masks = {0, 0xFF00, 0, 0}},
       {0x11, 0x22, 0x33, 0x44},
       rgba({0, 0x22, 0, 255})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dib_to_rgba(dib(c.spec, c.rows));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, static_cast<uint64_t>(c.spec.width));
    EXPECT_EQ(got->pixels, c.want);
  }
}

TEST(DibToRgba, RefusesWhatItDoesNotRead) {
  const std::vector<uint8_t> px(64, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"40000 pixels wide", dib({.width = 40000, .height = 1}, std::vector<uint8_t>(160000, 0))},
      {"16 bits a pixel", dib({.bits = 16}, px)},
      {"run-length compressed", dib({.compression = 1}, px)},
      {"height 0", dib({.height = 0}, px)},
      {"width 0", dib({.width = 0}, px)},
      {"height beyond 32768", dib({.width = 1, .height = -32769}, std::vector<uint8_t>(32769 * 4, 0))},
      {"header below 40", dib({.header = 39}, px)},
      {"pixels cut short", dib({}, std::vector<uint8_t>(15, 0))},
      {"colour table runs past the data", dib({.width = 1, .height = 1, .colours = 0x40000000}, {0, 0, 0, 0})},
      {"shorter than its header", std::vector<uint8_t>(20, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dib_to_rgba(c.bytes));
  }
  // The header's own size is checked against the data.
  auto big_header = dib({.header = 124}, px);
  big_header.resize(100);
  EXPECT_FALSE(dib_to_rgba(big_header));
}

TEST(RgbaToDib, WritesA32BitBottomUpBitmapThatReadsBack) {
  RgbaPicture red{{0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF}, 1, 2};
  auto bytes = rgba_to_dib(red);
  // 40 header bytes plus 2 pixels of 4 bytes each.
  ASSERT_EQ(bytes.size(), 48u);
  uint32_t header[10];
  std::memcpy(header, bytes.data(), 40);
  EXPECT_EQ(header[0], 40u);
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(header[2], 2u);        // positive: bottom-up
  // Planes in the low 16 bits, bit count in the high 16: 1 | 32 << 16.
  EXPECT_EQ(header[3], 0x200001u);  // 1 plane, 32 bits
  EXPECT_EQ(header[4], 0u);
  // The size of the pixel data: 8 bytes.
  EXPECT_EQ(header[5], 8u);
  EXPECT_EQ(header[6], 2835u);
  EXPECT_EQ(header[7], 2835u);
  // The first stored pixel is the bottom row, blue, green, red, alpha, so red reads 0, 0, 0xFF,
  // 0xFF.
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 44)), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));

  RgbaPicture picture{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 3, 2};
  // At 32 bits no row needs padding, so 3 by 2 pixels must come back unchanged.
  EXPECT_EQ(dib_to_rgba(rgba_to_dib(picture)), picture);
}

TEST(BmpFile, WrapsAndUnwrapsTheBitmap) {
  RgbaPicture picture{{1, 2, 3, 255, 4, 5, 6, 255}, 2, 1};
  auto dib_bytes = rgba_to_dib(picture);
  auto file = dib_to_bmp_file(dib_bytes);
  ASSERT_EQ(file.size(), dib_bytes.size() + 14);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  // Bytes 2 and 3 are the low half of the little-endian file size.
  EXPECT_EQ(file[2] | file[3] << 8, static_cast<int>(file.size()));
  // 14 file-header bytes plus 40 bitmap-header bytes.
  EXPECT_EQ(file[10], 54);  // the pixels follow both headers
  auto inner = bmp_file_to_dib(file);
  ASSERT_TRUE(inner);
  EXPECT_EQ(dib_to_rgba(*inner), picture);
  // 13 bytes cannot hold the 14-byte file header.
  EXPECT_FALSE(bmp_file_to_dib(std::vector<uint8_t>(13, 'B')));
  file[0] = 'X';
  EXPECT_FALSE(bmp_file_to_dib(file));
}

TEST(PngToDib, DecodesToTheBitmapOfThePicture) {
  RgbaPicture picture{{10, 20, 30, 40, 50, 60, 70, 80}, 1, 2};
  auto png = rgba_to_png(picture);
  ASSERT_TRUE(png);
  auto bitmap = png_to_dib(*png);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(*bitmap, rgba_to_dib(picture));
  // Three bytes that are not a PNG give no bitmap.
  EXPECT_FALSE(png_to_dib(std::vector<uint8_t>{1, 2, 3}));
}
