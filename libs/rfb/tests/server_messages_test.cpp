// The connected phase: server messages, update bookkeeping, the client
// operations, and rectangles built by hand at their limits. Every stream is
// also fed one byte at a time and must give the same result.
#include <gtest/gtest.h>

#include <zlib.h>

#include "support/session_support.h"
#include "vt/rfb/config.h"

namespace vt::rfb {
namespace {

using testing::Bytes;
using testing::Outcome;
using testing::Wire;

// Runs `after` (the bytes after ServerInit of a w x h screen) whole and byte
// by byte; both must agree. Returns the outcome with the handshake's own
// output and events removed.
Outcome connected(const Bytes& after, uint16_t w = 32, uint16_t h = 32, bool sixteen_bit = false) {
  Bytes stream = testing::handshake_38(w, h);
  // The client's handshake output is a fixed 14 bytes followed by the setup messages for this size
  // and depth. That prefix is cut so that callers compare only the bytes that `after` caused.
  const std::size_t skip_out = 12 + 2 + testing::setup_messages(w, h, sixteen_bit).size();
  stream.insert(stream.end(), after.begin(), after.end());
  auto settings = testing::settings("", "", sixteen_bit);
  Outcome whole = testing::run(settings, stream);
  // A chunk size of 1 feeds the stream one byte at a time, so any parser state kept across reads
  // must reach the identical Outcome, output and events included.
  Outcome bytewise = testing::run(settings, stream, 1);
  EXPECT_EQ(whole, bytewise);
  // Erasing assumes the handshake wrote at least skip_out bytes. Only `whole` is trimmed;
  // `bytewise` has already been compared in full.
  whole.output.erase(whole.output.begin(), whole.output.begin() + static_cast<std::ptrdiff_t>(skip_out));
  // The handshake leaves exactly one event, Connected, at the front; erasing it needs the event
  // list to be non-empty.
  whole.events.erase(whole.events.begin());  // Connected
  return whole;
}

Bytes request(bool incremental, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  Bytes b;
  put_update_request(b, incremental, x, y, w, h);
  return b;
}

// Pixels are row-major with a stride of width, so x must be below width and y below height.
uint32_t px(const Outcome& o, uint32_t x, uint32_t y) { return o.pixels[std::size_t{y} * o.width + x]; }

// An update without pixels is reported (the consumer takes a size change from
// it) but is no frame: the counter counts only updates that changed pixels.
TEST(ServerMessages, EmptyUpdateFinishesAtOnceAndIsNoFrame) {
  // An update header announcing zero rectangles completes immediately.
  Outcome o = connected(Wire{}.update(0));
  EXPECT_EQ(o.updates, 0u);
  EXPECT_EQ(o.output, request(true, 0, 0, 32, 32));  // queued when the update began
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0], RfbSessionEvent(RfbSessionEvent::FramebufferUpdated{0}));
  EXPECT_EQ(o.state, RfbState::MessageType);
}

TEST(ServerMessages, PendingUpdateAnnouncesOnceAndLastRectEndsUncounted) {
  // Two updates while the consumer has not taken the damage: one event; the
  // second (65535 rectangles announced, ended with LastRect) is the one frame.
  Outcome o = connected(Wire{}.update(0).update(65535).rect(0, 0, 1, 1, 0).u32(0xFF0000FF).rect(0, 0, 0, 0, -224));
  EXPECT_EQ(o.updates, 1u);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(px(o, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(o.state, RfbState::MessageType);
}

TEST(ServerMessages, BellCutTextColourMapAndFences) {
  Outcome o = connected(Wire{}
                            .u8(2)                                                      // Bell
                            .u8(3).u8(0).u8(0).u8(0).u32(3).u8('a').u8(0xE9).u8('\n')   // ServerCutText
                            .u8(1).u8(0).u16(0).u16(2).raw(Bytes(12, 9))                // SetColourMapEntries
                            .u8(3).u8(0).u8(0).u8(0).s32(-256).raw(Bytes(256, 7))      // extended clipboard
                            .u8(248).u8(0).u8(0).u8(0).u32(0x80000007).u8(4).u32(0xDEADBEEF)
                            .u8(248).u8(0).u8(0).u8(0).u32(0x00000003).u8(0)
                            .u8(2));
  ASSERT_EQ(o.events.size(), 3u);
  EXPECT_TRUE(o.events[0].is<RfbSessionEvent::Bell>());
  EXPECT_EQ(o.events[1], RfbSessionEvent(RfbSessionEvent::Clipboard{"a\u00e9\n"}));
  EXPECT_TRUE(o.events[2].is<RfbSessionEvent::Bell>());
  Bytes fence;
  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
  put_client_fence(fence, 7, payload);
  EXPECT_EQ(o.output, fence);
  EXPECT_EQ(o.state, RfbState::MessageType);
  EXPECT_FALSE(o.error);
}

TEST(ServerMessages, LongCutTextIsSkippedWithoutBuffering) {
  // Twenty MiB in 1 MiB chunks. The session enters Skip and discards the text as it arrives. It
  // still parses the Bell after it, and no Clipboard event appears.
  const uint32_t len = 20 * 1024 * 1024;
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(4, 4)));
  ASSERT_TRUE(s.feed(Wire{}.u8(3).u8(0).u8(0).u8(0).u32(len)));
  EXPECT_EQ(s.state(), RfbState::Skip);
  Bytes chunk(1 << 20, 'x');
  for (uint32_t i = 0; i < len / chunk.size(); ++i) ASSERT_TRUE(s.feed(chunk));
  ASSERT_TRUE(s.feed(Wire{}.u8(2)));
  s.pop_event();  // Connected
  auto e = s.pop_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is<RfbSessionEvent::Bell>());
}

// A bell flood in one read is one Bell event (Bells in a row not yet taken
// ring once); a Bell after another event rings again.
TEST(ServerMessages, BellsInARowRingOnce) {
  Bytes stream = testing::handshake_38(32, 32);
  // 100000 Bell bytes, one cut text of "A", then three more Bells. Only two Bell events result,
  // one on each side of the Clipboard event.
  const Bytes after = Wire{}.raw(Bytes(100000, 2)).u8(3).u8(0).u8(0).u8(0).u32(1).u8(0x41).raw(Bytes(3, 2)).bytes;
  stream.insert(stream.end(), after.begin(), after.end());
  // testing::run is called directly here, so the Connected event is kept and counted among the
  // four.
  Outcome o = testing::run(testing::settings(), stream);
  ASSERT_FALSE(o.error);
  ASSERT_EQ(o.events.size(), 4u);
  EXPECT_TRUE(o.events[0].is<RfbSessionEvent::Connected>());
  EXPECT_TRUE(o.events[1].is<RfbSessionEvent::Bell>());
  EXPECT_EQ(o.events[2], RfbSessionEvent(RfbSessionEvent::Clipboard{"A"}));
  EXPECT_TRUE(o.events[3].is<RfbSessionEvent::Bell>());
}

TEST(ServerMessages, CutTextLengthThatWouldWrap) {
  // 0xFFFFFFFF is -1 as int32: one byte of the extended form is skipped.
  Outcome o = connected(Wire{}.u8(3).u8(0).u8(0).u8(0).u32(0xFFFFFFFF).u8(0x42).u8(2));
  ASSERT_FALSE(o.error);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_TRUE(o.events[0].is<RfbSessionEvent::Bell>());
}

TEST(ServerMessages, DesktopSizeOfTheSameSizeStillReports) {
  // A -223 pseudo-rectangle whose size equals the current 32x32. Its x and y of 5 are not used as
  // the screen origin: the reported screen is at 0,0.
  Outcome o = connected(Wire{}.update(1).rect(5, 5, 32, 32, -223));
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0], RfbSessionEvent(RfbSessionEvent::Resized{{RfbScreen{0, 0, 32, 32, 0}}}));
  EXPECT_EQ(o.output, request(true, 0, 0, 32, 32));  // no size change: no full request
}

TEST(ServerMessages, ContinuousUpdates) {
  // Message 150 arrives twice, then an update header.
  Outcome o = connected(Wire{}.u8(150).u8(150).update(0));
  Bytes expect;
  put_enable_continuous_updates(expect, 0, 0, 32, 32);  // once; then no requests from update headers
  EXPECT_EQ(o.output, expect);
}

TEST(ServerMessages, DesktopSizeMidUpdate) {
  // Three rectangles: a raw pixel, a -223 resize to 20x10, then a raw pixel at the new screen's
  // last corner (19,9).
  Outcome o = connected(Wire{}.update(3).rect(0, 0, 1, 1, 0).u32(0x00112233).rect(77, 99, 20, 10, -223)
                            .rect(19, 9, 1, 1, 0).u32(0x00445566));
  EXPECT_EQ(o.width, 20u);
  EXPECT_EQ(o.height, 10u);
  EXPECT_EQ(px(o, 0, 0), 0xFF000000u);  // the resize cleared the screen
  EXPECT_EQ(px(o, 19, 9), 0xFF554400u);  // bytes 00 44 55 66: blue, green, red, ignored
  // The first request is the incremental one queued when the header arrived at 32x32. The second
  // is a non-incremental request for the new 20x10 screen, queued by the resize.
  Bytes expect = request(true, 0, 0, 32, 32);
  Bytes full = request(false, 0, 0, 20, 10);
  expect.insert(expect.end(), full.begin(), full.end());
  EXPECT_EQ(o.output, expect);
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0], RfbSessionEvent(RfbSessionEvent::Resized{{RfbScreen{0, 0, 20, 10, 0}}}));
}

TEST(ServerMessages, ExtendedDesktopSize) {
  // Non-zero x and y on the -308 rectangle mark a refused change: width stays 32 and no Resized
  // event appears. Each screen entry is id, x, y, w, h and flags, after a count byte and three
  // padding bytes.
  Outcome refused = connected(Wire{}.update(1).rect(1, 1, 8, 8, -308).u8(1).u8(0).u16(0)
                                  .u32(5).u16(0).u16(0).u16(8).u16(8).u32(0));
  EXPECT_EQ(refused.width, 32u);
  EXPECT_EQ(refused.events.size(), 1u);  // only the update
  // Two screens, ids 5 and 6, side by side, give a 40x8 framebuffer and one Resized event listing
  // both.
  Outcome ok = connected(Wire{}.update(1).rect(0, 0, 40, 8, -308).u8(2).u8(0).u16(0)
                             .u32(5).u16(0).u16(0).u16(20).u16(8).u32(0)
                             .u32(6).u16(20).u16(0).u16(20).u16(8).u32(0));
  EXPECT_EQ(ok.width, 40u);
  ASSERT_GE(ok.events.size(), 1u);
  EXPECT_EQ(ok.events[0],
            RfbSessionEvent(RfbSessionEvent::Resized{{RfbScreen{0, 0, 20, 8, 5}, RfbScreen{20, 0, 20, 8, 6}}}));
}

TEST(ServerMessages, Failures) {
  using E = RfbError;
  struct Row {
    const char* name;
    Bytes after;
    E error;
    uint16_t w = 32, h = 32;
  };
  // Each row must stop the session with exactly the listed error. The copyrect row at 65535,65535
  // checks that the bounds test does not wrap 16-bit coordinates. The RRE rows check a count above
  // the 16 pixels of 4x4, and a count that wraps 32 bits when multiplied by 4. They also check a
  // subrectangle at x 3 that is 2 wide and so ends past the 4-pixel width. The zlib rows check the
  // 64 MiB length cap, empty data for 100 pixels, and undecodable bytes.
  const Row rows[] = {
      {"unknown message", Wire{}.u8(7), E(E::UnsupportedMessage{7})},
      {"unknown encoding", Wire{}.update(1).rect(0, 0, 1, 1, 7), E(E::UnsupportedEncoding{7})},
      {"fence pseudo-encoding as a rectangle", Wire{}.update(1).rect(0, 0, 0, 0, -312), E(E::UnsupportedEncoding{-312})},
      {"raw outside", Wire{}.update(1).rect(1900, 0, 100, 10, 0), E::protocol("rectangle outside the screen (1900,0 100\u00d710)"),
       1920, 1080},
      {"copyrect outside", Wire{}.update(1).rect(65535, 65535, 2, 2, 1), E::protocol("rectangle outside the screen (65535,65535 2\u00d72)")},
      {"cursor too large", Wire{}.update(1).rect(0, 0, 513, 1, -239), E::protocol("cursor too large")},
      {"desktop size too large", Wire{}.update(1).rect(0, 0, 16384, 4097, -223),
       E::protocol("implausible screen size (16384\u00d74097)")},
      {"RRE count", Wire{}.update(1).rect(0, 0, 4, 4, 2).u32(17).u32(0), E::protocol("RRE subrectangle count")},
      {"RRE count wraps", Wire{}.update(1).rect(0, 0, 4, 4, 2).u32(0x40000001).u32(0), E::protocol("RRE subrectangle count")},
      {"RRE subrectangle", Wire{}.update(1).rect(0, 0, 4, 4, 2).u32(1).u32(0).u32(1).u16(3).u16(0).u16(2).u16(1),
       E::protocol("RRE subrectangle")},
      {"zlib length", Wire{}.update(1).rect(0, 0, 1, 1, 6).u32(64 * 1024 * 1024 + 1),
       E::protocol("length too large (67108865 bytes)")},
      {"zrle length", Wire{}.update(1).rect(0, 0, 1, 1, 16).u32(0xFFFFFFFF),
       E::protocol("length too large (4294967295 bytes)")},
      {"zlib empty for 10x10", Wire{}.update(1).rect(0, 0, 10, 10, 6).u32(0), E::protocol("unexpected Zlib size")},
      {"zlib garbage", Wire{}.update(1).rect(0, 0, 1, 1, 6).u32(4).u32(0x12345678),
       E::protocol("invalid zlib data (deflate decompression error)")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The 1920x1080 row is the only one that overrides the default 32x32 screen.
    Outcome o = connected(r.after, r.w, r.h);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, r.error) << o.error->text();
  }
}

TEST(ServerMessages, EncodingsSeen) {
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(8, 8)));
  // Encodings 5, 0 and the -223 pseudo-encoding appear, all on zero-sized rectangles.
  ASSERT_TRUE(s.feed(Wire{}.update(3).rect(0, 0, 0, 0, 5).rect(0, 0, 0, 0, 0).rect(0, 0, 0, 0, -223)));
  // The result lists only the pixel encodings 0 and 5 and leaves out -223; taking them empties the
  // set, as the next line checks.
  EXPECT_EQ(s.take_encodings_seen(), (std::vector<int32_t>{0, 5}));
  EXPECT_TRUE(s.take_encodings_seen().empty());
}

TEST(ClientOperations, PointerRegionAndClipboard) {
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(120, 120)));
  s.take_output();
  // Pointer coordinates are clamped to the 120x120 screen: -5 and INT32_MIN become 0, and 20000
  // becomes 119. The expected arguments are buttons, x, y.
  s.queue_pointer(-5, 20000, 1);
  s.queue_pointer(static_cast<int32_t>(0x80000000u), 3, 0);
  Bytes expect;
  put_pointer_event(expect, 1, 0, 119);
  put_pointer_event(expect, 0, 0, 3);
  EXPECT_EQ(s.take_output(), expect);

  // A region that runs past the screen is clipped, so 100+50 becomes 20 wide and 20 high. Setting
  // it asks for a non-incremental update of just that area.
  s.set_region(PixelRect{100, 100, 50, 50});
  EXPECT_EQ(s.take_output(), request(false, 100, 100, 20, 20));
  s.set_region(PixelRect{100, 100, 50, 50});  // same: nothing
  EXPECT_FALSE(s.has_output());
  s.set_region(PixelRect{200, 0, 10, 10});  // outside: the whole screen
  EXPECT_EQ(s.take_output(), request(false, 0, 0, 120, 120));
  // Once message 150 arrives, the session enables continuous updates for the current region, which
  // is the whole screen here.
  ASSERT_TRUE(s.feed(Wire{}.u8(150)));
  Bytes cu;
  put_enable_continuous_updates(cu, 0, 0, 120, 120);
  EXPECT_EQ(s.take_output(), cu);
  // With continuous updates on, a new region sends an enable for that area and then a full request
  // for it.
  s.set_region(PixelRect{1, 2, 3, 4});
  expect.clear();
  put_enable_continuous_updates(expect, 1, 2, 3, 4);
  put_update_request(expect, false, 1, 2, 3, 4);
  EXPECT_EQ(s.take_output(), expect);
  s.set_region(std::nullopt);
  s.take_output();

  // Key and clipboard messages go out in the order they were queued.
  s.queue_key(0xFF0D, true);
  s.queue_clipboard("\u00e9\u20ac");
  expect.clear();
  put_key_event(expect, 0xFF0D, true);
  put_client_cut_text(expect, "\u00e9\u20ac");
  EXPECT_EQ(s.take_output(), expect);
}

TEST(ClientOperations, PointerOnEmptyScreen) {
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(0, 0)));
  s.take_output();
  // On a 0x0 screen every coordinate clamps to 0.
  s.queue_pointer(50, 50, 0);
  Bytes expect;
  put_pointer_event(expect, 0, 0, 0);
  EXPECT_EQ(s.take_output(), expect);
}

TEST(ClientOperations, ResizeClearsTheRegion) {
  RfbSession s(testing::settings());
  ASSERT_TRUE(s.feed(testing::handshake_38(100, 100)));
  ASSERT_TRUE(s.feed(Wire{}.u8(150)));
  s.set_region(PixelRect{10, 10, 10, 10});
  s.take_output();
  // A resize to 50x40 drops the region. With continuous updates on, the session re-enables them
  // for the new full screen and requests all of it.
  ASSERT_TRUE(s.feed(Wire{}.update(1).rect(0, 0, 50, 40, -223)));
  EXPECT_FALSE(s.region());
  Bytes expect;
  put_enable_continuous_updates(expect, 0, 0, 50, 40);
  put_update_request(expect, false, 0, 0, 50, 40);
  EXPECT_EQ(s.take_output(), expect);
}

}  // namespace
}  // namespace vt::rfb
