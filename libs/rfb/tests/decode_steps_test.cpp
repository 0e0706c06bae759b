// The decoder gives the framebuffer back while it works through a large
// rectangle, and a close stops it in the middle of one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "support/session_support.h"
#include "vt/testing/wait.h"
#include "zrle_tiles.h"

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Wire;

// Full-screen ZRLE rectangles of raw tiles, one colour (0xRRGGBB) each, on
// one stream: every pixel is decoded, yet the data is small. Each rectangle's
// deflate data ends with a full flush, so after the first rectangle the data
// of a colour (at the one size an instance is used for) is made once.
struct ZrleScreens {
  bool first = true;
  std::map<uint32_t, Bytes> made;
  Bytes rect(uint16_t w, uint16_t h, uint32_t rgb) {
    Bytes data;
    if (std::exchange(first, false)) {
      data = vt::testing::zrle_raw_tiles(w, h, rgb, true);
    } else {
      auto [at, fresh] = made.try_emplace(rgb);
      if (fresh) at->second = vt::testing::zrle_raw_tiles(w, h, rgb, false);
      data = at->second;
    }
    return Wire{}.rect(0, 0, w, h, 16).u32(static_cast<uint32_t>(data.size())).raw(data);
  }
};

// Full-screen rectangles fed at once: a reader that asks for the framebuffer
// while the decoder works gets it after at most the decoder's current step,
// and an interrupt set then ends the feed with Closed within a step. The
// reader lines up before the feed starts (the test holds the framebuffer
// until the feeder and the reader both wait), so the order is the lock's, not
// the scheduler's. A decoder holding the framebuffer for a whole rectangle, or
// one whose lock let it take the framebuffer back before a waiting reader got
// in (std::mutex), would let the reader in only later: the first rectangle
// would be whole by then, or the feed over.
TEST(DecodeSteps, TheFramebufferStaysReadableDuringALargeRectangleAndAnInterruptStopsIt) {
  constexpr uint16_t kW = 4096, kH = 2048;
  constexpr uint32_t kFirst = 0x3A6AE8, kLast = 0xE8C83A;
  RfbSession session(testing::settings());
  ASSERT_TRUE(session.feed(testing::handshake_38(kW, kH)));
  ASSERT_TRUE(session.server_info());
  constexpr int kFirstRects = 3;
  ZrleScreens screens;
  // The update's header goes first, on its own: the feed then starts with
  // the first rectangle.
  ASSERT_TRUE(session.feed(Wire{}.update(kFirstRects + 1)));
  Wire rects;
  for (int i = 0; i < kFirstRects; ++i) rects.raw(screens.rect(kW, kH, kFirst));
  rects.raw(screens.rect(kW, kH, kLast));
  const Bytes stream = rects;

  std::atomic<bool> interrupt{false};
  std::optional<std::expected<void, RfbError>> result;
  const auto fb = session.framebuffer();
  std::optional held(fb->lock());
  std::jthread feeder([&] { result = session.feed(stream, &interrupt); });
  ASSERT_TRUE(vt::testing::wait_until([&] { return fb->waiting() == 1; }));
  uint32_t corner_seen = 0;
  std::jthread reader([&] {
    auto locked = fb->lock();
    corner_seen = locked->pixel(kW - 1, kH - 1) & 0xFFFFFF;
    interrupt = true;
  });
  ASSERT_TRUE(vt::testing::wait_until([&] { return fb->waiting() == 2; }));
  held.reset();
  reader.join();
  feeder.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), RfbError(RfbError::Closed{}));
  EXPECT_NE(corner_seen, kFirst) << "the reader got in only after a whole rectangle";
  EXPECT_NE(corner_seen, kLast) << "the reader got in only at the end of the feed";
  EXPECT_NE(fb->lock()->pixel(kW - 1, kH - 1) & 0xFFFFFF, kFirst) << "the feed ran past the first rectangle";
  EXPECT_EQ(session.update_counter(), 0u);
  // The session is over: later feeds fail the same way.
  EXPECT_EQ(session.feed(Wire{}.update(0)).error(), RfbError(RfbError::Closed{}));
}

// Fed whole or byte by byte, and read by another thread all along, a large
// ZRLE update decodes to the same picture: the steps keep their place.
TEST(DecodeSteps, AZrleUpdateDecodesTheSameInStepsWhileAnotherThreadReads) {
  constexpr uint16_t kW = 640, kH = 200;
  ZrleScreens screens;
  Wire update;
  update.update(2).raw(screens.rect(kW, kH, 0x102030)).raw(screens.rect(kW, kH, 0x405060));
  const Bytes stream = Wire{}.raw(testing::handshake_38(kW, kH)).raw(update);
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
    SCOPED_TRACE(chunk);
    RfbSession session(testing::settings());
    std::atomic<bool> done{false};
    std::jthread reader([&] {
      while (!done) {
        auto fb = session.framebuffer()->lock();
        (void)fb->width();
      }
    });
    const std::size_t step = chunk == 0 ? stream.size() : chunk;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      ASSERT_TRUE(session.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at))));
    }
    done = true;
    EXPECT_EQ(session.update_counter(), 1u);
    auto fb = session.framebuffer()->lock();
    EXPECT_EQ(fb->pixel(0, 0) & 0xFFFFFF, 0x405060u);
    EXPECT_EQ(fb->pixel(kW - 1, kH - 1) & 0xFFFFFF, 0x405060u);
    EXPECT_EQ(fb->damage(), (std::vector<PixelRect>{{0, 0, kW, kH}}));
  }
}

}  // namespace
}  // namespace vt::rfb
