// Rectangle decoders on hand-made data: the limits of each encoding (empty,
// one pixel, the largest sizes) and malformed or oversized input that must end
// the connection with an error, never crash or overrun. The compressed payloads are
// made by zlib's own deflate.
#include <gtest/gtest.h>

#include <zlib.h>

#include "../src/compressed.h"
#include "../src/pixels.h"
#include "support/session_support.h"

namespace vt::rfb {
namespace {

using testing::Bytes;
using testing::Outcome;
using testing::Wire;

// One deflate stream, flushed per rectangle as servers do.
struct Deflater {
  z_stream z{};
  Deflater() { deflateInit(&z, 6); }
  ~Deflater() { deflateEnd(&z); }
  Bytes operator()(const Bytes& in) {
    Bytes out(in.size() * 2 + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    const std::size_t used = out.size() - z.avail_out;
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used));
  }
};

Outcome connected(const Bytes& after, uint16_t w, uint16_t h, bool sixteen_bit = false) {
  Bytes stream = testing::handshake_38(w, h);
  stream.insert(stream.end(), after.begin(), after.end());
  auto settings = testing::settings("", "", sixteen_bit);
  Outcome whole = testing::run(settings, stream);
  EXPECT_EQ(testing::run(settings, stream, 1), whole);
  return whole;
}

uint32_t px(const Outcome& o, uint32_t x, uint32_t y) { return o.pixels[std::size_t{y} * o.width + x]; }

TEST(PixelConversion, Rgb565AndBgrx) {
  EXPECT_EQ(rgb565_pixel(0xFF, 0xFF), 0xFFFFFFFFu);
  EXPECT_EQ(rgb565_pixel(0x1F, 0x00), 0xFF0000FFu);
  EXPECT_EQ(rgb565_pixel(0x00, 0xF8), 0xFFFF0000u);
  EXPECT_EQ(rgb565_pixel(0xE0, 0x07), 0xFF00FF00u);
  const uint8_t p[4] = {0x10, 0x20, 0x30, 0x40};
  EXPECT_EQ(bgr_pixel(p), 0xFF302010u);
  const Bytes odd = {0x1F, 0x00, 0xFF};
  EXPECT_EQ(rgb565_to_argb(odd, 10).size(), 1u);
}

TEST(Raw, PixelsAreWrittenAsTheyArriveAndDamageCoversThem) {
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(100, 10)));
  ASSERT_TRUE(s.feed(Wire{}.update(1).rect(0, 0, 100, 10, 0)));
  s.framebuffer()->lock()->take_damage();
  Bytes data(100 * 10 * 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 4);
  uint32_t covered = 0;  // rows from the top inside the damage so far
  for (std::size_t pos = 0; pos < data.size(); pos += 250) {
    ASSERT_TRUE(s.feed(std::span<const uint8_t>(data).subspan(pos, 250)));
    auto fb = s.framebuffer()->lock();
    // Every whole pixel so far is on the screen (250 bytes a feed: a pixel
    // and rows are split across feeds), and inside the damage.
    const std::size_t whole = (pos + 250) / 4;
    const auto i = static_cast<uint32_t>(whole - 1);
    EXPECT_EQ(fb->pixel(i % 100, i / 100), 0xFF000000u | (i % 256) * 0x010101u) << pos;
    if (whole < 1000) {
      EXPECT_EQ(fb->pixel(whole % 100, whole / 100), 0xFF000000u) << pos;
    }
    for (const PixelRect& d : fb->take_damage()) {
      EXPECT_EQ(d.width, 100u);
      EXPECT_LE(d.y, covered);
      covered = std::max(covered, d.y + d.height);
    }
    EXPECT_GE(covered * 100, whole);
  }
  EXPECT_EQ(covered, 10u);
  EXPECT_EQ(s.update_counter(), 1u);
}

TEST(CopyRect, SourceOutsideChangesNothingButIsDamage) {
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(8, 8)));
  s.framebuffer()->lock()->take_damage();
  ASSERT_TRUE(s.feed(Wire{}.update(1).rect(0, 0, 4, 4, 1).u16(6).u16(6)));
  auto fb = s.framebuffer()->lock();
  EXPECT_EQ(fb->damage(), (std::vector<PixelRect>{{0, 0, 4, 4}}));
  for (uint32_t p : fb->pixels()) EXPECT_EQ(p, 0xFF000000u);
}

TEST(Rre, BackgroundAndSubrectangles16Bit) {
  Outcome o = connected(Wire{}.update(1).rect(2, 2, 4, 4, 2).u32(2).u8(0x1F).u8(0x00)  // blue background
                            .u8(0x00).u8(0xF8).u16(0).u16(0).u16(2).u16(1)              // red 2x1
                            .u8(0xE0).u8(0x07).u16(3).u16(3).u16(1).u16(1),             // green 1x1
                        8, 8, true);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(px(o, 2, 2), 0xFFFF0000u);
  EXPECT_EQ(px(o, 3, 2), 0xFFFF0000u);
  EXPECT_EQ(px(o, 4, 2), 0xFF0000FFu);
  EXPECT_EQ(px(o, 5, 5), 0xFF00FF00u);
  EXPECT_EQ(px(o, 1, 1), 0xFF000000u);
}

TEST(Hextile, TilesColoursAndClipping) {
  // 20 x 20: tiles 16x16, 4x16, 16x4, 4x4.
  Wire w;
  w.update(1).rect(0, 0, 20, 20, 5);
  w.u8(2).u32(0x00FF0000);                                  // tile 1: background (bytes 00 FF 00 00: green)
  w.u8(0);                                                  // tile 2: previous background
  w.u8(4 | 8).u32(0xFF000000).u8(1).u8(0x11).u8(0x00);      // tile 3: foreground blue, one 1x1 subrect at (1,1)
  w.u8(8 | 16).u8(1).u32(0x0000FF00).u8(0xF0).u8(0xFF);     // tile 4 (4x4): subrect at (15,0) clipped to nothing
  Outcome o = connected(w, 20, 20);
  ASSERT_FALSE(o.error) << o.error->text();
  EXPECT_EQ(px(o, 0, 0), 0xFF00FF00u);
  EXPECT_EQ(px(o, 19, 0), 0xFF00FF00u);
  EXPECT_EQ(px(o, 0, 16), 0xFF00FF00u);
  EXPECT_EQ(px(o, 1, 17), 0xFF0000FFu);
  EXPECT_EQ(px(o, 2, 17), 0xFF00FF00u);
  EXPECT_EQ(px(o, 19, 19), 0xFF00FF00u);  // the clipped subrectangle changed nothing
}

TEST(Hextile, FirstTileWithoutBackgroundIsBlack) {
  Outcome o = connected(Wire{}.update(1).rect(0, 0, 2, 2, 5).u8(0), 4, 4);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(px(o, 1, 1), 0xFF000000u);
}

TEST(Zlib, StreamPersistsAcrossRectangles) {
  Deflater d;
  Bytes a(2 * 2 * 4, 0x40), b(1 * 3 * 4, 0x80);
  Bytes ca = d(a), cb = d(b);
  Outcome o = connected(Wire{}.update(3).rect(0, 0, 2, 2, 6).u32(static_cast<uint32_t>(ca.size())).raw(ca)
                            .rect(3, 0, 1, 3, 6).u32(static_cast<uint32_t>(cb.size())).raw(cb)
                            .rect(0, 0, 0, 0, 6).u32(0),
                        4, 4);
  ASSERT_FALSE(o.error) << o.error->text();
  EXPECT_EQ(px(o, 1, 1), 0xFF404040u);
  EXPECT_EQ(px(o, 3, 2), 0xFF808080u);
}

TEST(Zlib, InflatingPastTheRectangleFails) {
  Deflater d;
  Bytes big = d(Bytes(100000, 1));
  Outcome o = connected(Wire{}.update(1).rect(0, 0, 2, 2, 6).u32(static_cast<uint32_t>(big.size())).raw(big), 4, 4);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, RfbError::protocol("compressed data too large"));
}

TEST(Zlib, PresetDictionaryAndMidStreamCorruption) {
  // A zlib header that asks for a preset dictionary.
  Bytes dict = {0x78, 0xBB, 0, 0, 0, 1, 0, 0};
  Outcome o = connected(Wire{}.update(1).rect(0, 0, 1, 1, 6).u32(8).raw(dict), 4, 4);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, RfbError::protocol("invalid zlib data (deflate decompression error: requires a dictionary)"));
  // A good first rectangle, then garbage in the same stream.
  Deflater d;
  Bytes ca = d(Bytes(16, 3));
  Outcome bad = connected(Wire{}.update(2).rect(0, 0, 2, 2, 6).u32(static_cast<uint32_t>(ca.size())).raw(ca)
                              .rect(0, 0, 2, 2, 6).u32(6).raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                          4, 4);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(*bad.error, RfbError::protocol("invalid zlib data (deflate decompression error)"));
}

TEST(Zlib, HeaderSplitAcrossRectanglesAndBadHeaders) {
  // The two header bytes in two empty rectangles, the deflate data in a third.
  Deflater d;
  Bytes c = d(Bytes(2 * 2 * 4, 0x60));
  Outcome o = connected(Wire{}.update(3).rect(0, 0, 0, 0, 6).u32(1).raw({c[0]})
                            .rect(0, 0, 0, 0, 6).u32(1).raw({c[1]})
                            .rect(0, 0, 2, 2, 6).u32(static_cast<uint32_t>(c.size() - 2)).raw(Bytes(c.begin() + 2, c.end())),
                        4, 4);
  ASSERT_FALSE(o.error) << o.error->text();
  EXPECT_EQ(px(o, 1, 1), 0xFF606060u);
  // A header check that fails, a method other than deflate, a window above 32 KiB.
  auto with_check = [](uint8_t cmf) { return Bytes{cmf, static_cast<uint8_t>(31 - (cmf * 256) % 31)}; };
  for (const Bytes& header : {Bytes{0x78, 0x9D}, with_check(0x79), with_check(0x88)}) {
    Bytes data = header;
    data.insert(data.end(), c.begin() + 2, c.end());
    Outcome bad = connected(Wire{}.update(1).rect(0, 0, 2, 2, 6).u32(static_cast<uint32_t>(data.size())).raw(data), 4, 4);
    ASSERT_TRUE(bad.error) << int(header[0]);
    EXPECT_EQ(*bad.error, RfbError::protocol("invalid zlib data (deflate decompression error)"));
  }
}

// A ZRLE rectangle of `tiles` (already in ZRLE form) on a w x h screen.
Outcome zrle(const Bytes& tiles, uint16_t w, uint16_t h, bool sixteen_bit = false) {
  Deflater d;
  Bytes c = d(tiles);
  return connected(Wire{}.update(1).rect(0, 0, w, h, 16).u32(static_cast<uint32_t>(c.size())).raw(c), w, h,
                   sixteen_bit);
}

TEST(Zrle, TileKinds) {
  // 100 x 70: tiles 64x64 (solid), 36x64 (plain RLE), 64x6 (packed palette, 2 bits), 36x6 (palette RLE).
  Wire t;
  t.u8(1).u8(0x10).u8(0x20).u8(0x30);                    // solid
  t.u8(128).u8(1).u8(2).u8(3).u8(255).u8(255).u8(2);     // run of 513 pixels
  t.u8(4).u8(5).u8(6).raw(Bytes(7, 255)).u8(5);  // 513 + 1 + 7 * 255 + 5 = 36 * 64 pixels
  t.u8(3).raw({0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0});     // palette: red, green, blue
  for (int row = 0; row < 6; ++row) t.raw(Bytes(16, 0x1B));  // 64 indexes of 2 bits: 0,1,2,3? 0x1B = 00 01 10 11
  Outcome bad = zrle(t, 100, 70);
  ASSERT_TRUE(bad.error);  // index 3 with a palette of 3
  EXPECT_EQ(*bad.error, RfbError::protocol("ZRLE palette index"));

  Wire g;
  g.u8(1).u8(0x10).u8(0x20).u8(0x30);
  g.u8(128).u8(1).u8(2).u8(3).u8(255).u8(255).u8(2);
  g.u8(4).u8(5).u8(6).raw(Bytes(7, 255)).u8(5);
  g.u8(3).raw({0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0});
  for (int row = 0; row < 6; ++row) g.raw(Bytes(16, 0x18));  // 0,1,2,0
  g.u8(130).raw({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}).u8(0x81).u8(200).u8(0x00);  // 201 of [1], then 1 of [0]... rest
  for (int i = 0; i < 36 * 6 - 202; ++i) g.u8(0x01);
  Outcome o = zrle(g, 100, 70);
  ASSERT_FALSE(o.error) << o.error->text();
  EXPECT_EQ(px(o, 63, 63), 0xFF302010u);
  EXPECT_EQ(px(o, 64, 0), 0xFF030201u);
  EXPECT_EQ(px(o, 64 + 8, 14), 0xFF030201u);  // pixel 512 of the 36-wide tile
  EXPECT_EQ(px(o, 64 + 9, 14), 0xFF060504u);  // pixel 513
  EXPECT_EQ(px(o, 0, 64), 0xFFFF0000u);
  EXPECT_EQ(px(o, 1, 64), 0xFF00FF00u);
  EXPECT_EQ(px(o, 2, 64), 0xFF0000FFu);
  EXPECT_EQ(px(o, 3, 64), 0xFFFF0000u);
  EXPECT_EQ(px(o, 64, 64), 0xFF665544u);
  EXPECT_EQ(px(o, 64 + 201 % 36, 64 + 201 / 36), 0xFF332211u);
  EXPECT_EQ(px(o, 99, 69), 0xFF665544u);
}

// A rectangle whose inflated tiles are many times the decoder's buffer, with
// every tile kind and tiles of every size up to the largest (plain RLE of
// single pixels): the picture is the same however the bytes are cut, and an
// error in a late tile still ends it.
TEST(Zrle, LargeRectangleInAnyPieces) {
  const uint16_t w = 700, h = 300;
  std::vector<uint32_t> want(std::size_t{w} * h);
  Wire t;
  uint32_t seed = 23;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int kind = 0;
  std::size_t last_tile = 0;
  for (uint32_t ty = 0; ty < h; ty += 64) {
    for (uint32_t tx = 0; tx < w; tx += 64, ++kind) {
      const uint32_t tw = std::min<uint32_t>(64, w - tx), th = std::min<uint32_t>(64, h - ty);
      last_tile = t.bytes.size();
      auto put = [&](uint32_t i, uint32_t v) { want[std::size_t{ty + i / tw} * w + tx + i % tw] = v; };
      switch (kind % 4) {
        case 0:  // raw
          t.u8(0);
          for (uint32_t i = 0; i < tw * th; ++i) {
            const uint32_t v = next() >> 8 & 0xFFFFFF;
            t.u8(v & 0xFF).u8(v >> 8 & 0xFF).u8(v >> 16);
            put(i, 0xFF000000u | v);
          }
          break;
        case 1:  // plain RLE, every run one pixel: the largest tile
          t.u8(128);
          for (uint32_t i = 0; i < tw * th; ++i) {
            const uint32_t v = next() >> 8 & 0xFFFFFF;
            t.u8(v & 0xFF).u8(v >> 8 & 0xFF).u8(v >> 16).u8(0);
            put(i, 0xFF000000u | v);
          }
          break;
        case 2:  // solid
          t.u8(1).u8(0x44).u8(0x55).u8(0x66);
          for (uint32_t i = 0; i < tw * th; ++i) put(i, 0xFF665544u);
          break;
        default:  // palette RLE of two colours in runs of 3
          t.u8(130).raw({1, 2, 3, 4, 5, 6});
          for (uint32_t i = 0; i < tw * th; i += 3) {
            const uint32_t len = std::min<uint32_t>(3, tw * th - i), idx = (i / 3) % 2;
            if (len == 1) {
              t.u8(static_cast<uint8_t>(idx));
            } else {
              t.u8(static_cast<uint8_t>(0x80 | idx)).u8(static_cast<uint8_t>(len - 1));
            }
            for (uint32_t k = 0; k < len; ++k) put(i + k, idx ? 0xFF060504u : 0xFF030201u);
          }
      }
    }
  }
  Deflater d;
  const Bytes c = d(t);
  Bytes stream = testing::handshake_38(w, h);
  Wire rect;
  rect.update(1).rect(0, 0, w, h, 16).u32(static_cast<uint32_t>(c.size())).raw(c);
  stream.insert(stream.end(), rect.bytes.begin(), rect.bytes.end());
  for (std::size_t piece : {std::size_t{0}, std::size_t{333}, std::size_t{4093}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    Outcome o = testing::run(testing::settings(), stream, piece);
    ASSERT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(o.pixels, want);
  }
  // The same tiles with the last one's subencoding broken.
  Bytes broken(t.bytes.begin(), t.bytes.begin() + static_cast<std::ptrdiff_t>(last_tile));
  Deflater d2;
  broken.push_back(17);
  const Bytes cb = d2(broken);
  Wire bad;
  bad.update(1).rect(0, 0, w, h, 16).u32(static_cast<uint32_t>(cb.size())).raw(cb);
  Bytes bad_stream = testing::handshake_38(w, h);
  bad_stream.insert(bad_stream.end(), bad.bytes.begin(), bad.bytes.end());
  Outcome o = testing::run(testing::settings(), bad_stream, 4093);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, RfbError::protocol("ZRLE subencoding 17"));
}

TEST(Zrle, HostileTiles) {
  struct Row {
    const char* name;
    Bytes tiles;
    const char* error;
  };
  const Row rows[] = {
      {"subencoding 129", Wire{}.u8(129), "ZRLE subencoding 129"},
      {"palette above 16", Wire{}.u8(17), "ZRLE subencoding 17"},
      {"subencoding 127", Wire{}.u8(127), "ZRLE subencoding 127"},
      {"run past the tile", Wire{}.u8(128).u8(1).u8(2).u8(3).u8(16), "ZRLE run too long"},
      {"endless 255 run bytes", Wire{}.u8(128).u8(1).u8(2).u8(3).raw(Bytes(300, 255)), "ZRLE run too long"},
      {"255 run bytes past the cap", Wire{}.u8(128).u8(1).u8(2).u8(3).raw(Bytes(4000, 255)), "compressed data too large"},
      {"palette RLE index", Wire{}.u8(130).raw(Bytes(6, 0)).u8(2), "ZRLE palette index"},
      {"truncated raw tile", Wire{}.u8(0).raw(Bytes(10, 0)), "truncated compressed data"},
      {"no tile at all", Bytes{}, "unexpected"},
      {"truncated palette", Wire{}.u8(2).u8(1).u8(2).u8(3), "truncated compressed data"},
      {"truncated run", Wire{}.u8(128).u8(1).u8(2).u8(3), "truncated compressed data"},
      {"truncated packed rows", Wire{}.u8(2).raw(Bytes(6, 0)).u8(0), "truncated compressed data"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome o = zrle(r.tiles, 4, 4);
    ASSERT_TRUE(o.error);
    if (std::string(r.error) == "unexpected") {
      // Nothing at all: an empty payload inflates to nothing and the first tile is missing.
      EXPECT_EQ(*o.error, RfbError::protocol("truncated compressed data")) << o.error->text();
    } else {
      EXPECT_EQ(*o.error, RfbError::protocol(r.error)) << o.error->text();
    }
  }
}

TEST(Zrle, SixteenBitCpixelsAreTwoBytes) {
  Outcome o = zrle(Wire{}.u8(1).u8(0x00).u8(0xF8), 4, 4, true);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(px(o, 3, 3), 0xFFFF0000u);
}

TEST(Cursor, ImagesMasksAndHiding) {
  // 9 x 2 in 32-bit: 2 mask bytes a row.
  Wire w;
  w.update(2).rect(4, 1, 9, 2, -239);
  for (int i = 0; i < 18; ++i) w.u8(0x10).u8(0x20).u8(0x30).u8(0);
  w.u8(0x80).u8(0x80).u8(0x00).u8(0x00);  // row 0: pixels 0 and 8
  w.rect(0, 0, 0, 0, -239);               // hidden
  Outcome o = connected(w, 16, 16);
  ASSERT_FALSE(o.error);
  std::vector<std::optional<RfbCursor>> cursors;
  for (const auto& e : o.events)
    if (auto c = e.get_if<RfbSessionEvent::Cursor>()) cursors.push_back(c->cursor);
  ASSERT_EQ(cursors.size(), 2u);
  ASSERT_TRUE(cursors[0]);
  const RfbCursor& c = *cursors[0];
  EXPECT_EQ(c.width, 9u);
  EXPECT_EQ(c.hotspot_x, 4u);
  EXPECT_EQ(c.hotspot_y, 1u);
  EXPECT_EQ((Bytes(c.pixels.begin(), c.pixels.begin() + 4)), (Bytes{0x30, 0x20, 0x10, 255}));
  EXPECT_EQ((Bytes(c.pixels.begin() + 4, c.pixels.begin() + 8)), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ((Bytes(c.pixels.begin() + 32, c.pixels.begin() + 36)), (Bytes{0x30, 0x20, 0x10, 255}));
  EXPECT_FALSE(cursors[1]);
}

TEST(Cursor, LargestCursorIsAccepted) {
  Wire w;
  w.update(1).rect(0, 0, 512, 512, -239).raw(Bytes(512 * 512 * 2 + 64 * 512, 0xFF));
  Outcome o = testing::run(testing::settings("", "", true), [&] {
    Bytes s = testing::handshake_38(8, 8);
    s.insert(s.end(), w.bytes.begin(), w.bytes.end());
    return s;
  }());
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.state, RfbState::MessageType);  // the update ended (a cursor alone is no frame)
  EXPECT_EQ(o.updates, 0u);
}

}  // namespace
}  // namespace vt::rfb
