// The VNC session's damage hand-over and its event queue, without a server.
#include <gtest/gtest.h>

#include <limits>

#include "vt/rfb/vnc_session.h"

namespace vt::rfb {
namespace {

std::vector<PixelRect> rects(uint32_t count, uint32_t start) {
  std::vector<PixelRect> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(PixelRect{start + i * 3, i, 2, 2});
  return out;
}

TEST(BoundingBox, CombinesNonEmptyRectanglesWithSaturatedEdges) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    std::vector<PixelRect> in;
    PixelRect want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{5, 5, 10, 10}}, {5, 5, 10, 10}},
      {{{0, 0, 10, 10}, {5, 5, 10, 10}}, {0, 0, 15, 15}},
      {{{0, 0, 0, 10}, {7, 8, 1, 1}}, {7, 8, 1, 1}},        // an empty box is replaced
      {{{7, 8, 1, 1}, {0, 0, 100, 0}}, {7, 8, 1, 1}},       // an empty rectangle does not count
      {{{10, 0, 5, 5}, {kMax - 10, 0, 100, 1}}, {10, 0, kMax - 10, 5}},  // right edge saturates
  };
  for (const auto& c : cases) EXPECT_EQ(bounding_box(c.in), c.want);
}

TEST(MergeDamage, KeepsUpTo64RectanglesThenOneBoundingBox) {
  VncShared shared{.width = 640, .height = 480};
  merge_damage(shared, false, rects(40, 0), 1, 640, 480);
  merge_damage(shared, false, rects(24, 200), 2, 640, 480);
  EXPECT_EQ(shared.dirty_rects.size(), 64u);
  EXPECT_EQ(shared.updates, 2u);

  VncShared over{.width = 640, .height = 480};
  merge_damage(over, false, rects(40, 0), 1, 640, 480);
  merge_damage(over, false, rects(30, 200), 2, 640, 480);
  ASSERT_EQ(over.dirty_rects.size(), 1u);
  EXPECT_EQ(over.dirty_rects[0], (PixelRect{0, 0, 200 + 29 * 3 + 2, 39 + 2}));
  EXPECT_FALSE(over.full_refresh);
}

TEST(MergeDamage, ResizeOrPendingFullRefreshDropsTheRectangles) {
  VncShared shared{.width = 640, .height = 480};
  merge_damage(shared, false, rects(3, 0), 1, 640, 480);
  // A size change between two uploads.
  merge_damage(shared, false, rects(3, 0), 2, 800, 600);
  EXPECT_TRUE(shared.full_refresh);
  EXPECT_TRUE(shared.dirty_rects.empty());
  EXPECT_EQ(shared.width, 800u);
  EXPECT_EQ(shared.height, 600u);
  // The resized flag alone (same size again) forces a full upload too.
  shared.full_refresh = false;
  merge_damage(shared, true, rects(2, 0), 3, 800, 600);
  EXPECT_TRUE(shared.full_refresh);
  EXPECT_TRUE(shared.dirty_rects.empty());
  // While the full upload is pending, damage is dropped.
  merge_damage(shared, false, rects(5, 0), 4, 800, 600);
  EXPECT_TRUE(shared.dirty_rects.empty());
  EXPECT_EQ(shared.updates, 4u);
}

// A screen that changes the same places again and again (a blinking caret, a
// clock) keeps a short list: what lies inside a listed rectangle adds nothing,
// and a rectangle over listed ones replaces them. `updates` counts frames, so
// an update of no pixels leaves it as it was.
TEST(MergeDamage, RepeatedAndCoveredRectanglesAddNothing) {
  VncShared shared{.width = 640, .height = 480};
  for (uint64_t i = 1; i <= 1000; ++i) merge_damage(shared, false, {{10, 10, 8, 16}, {12, 12, 2, 2}}, i, 640, 480);
  EXPECT_EQ(shared.dirty_rects, (std::vector<PixelRect>{{10, 10, 8, 16}}));
  merge_damage(shared, false, {{0, 100, 20, 2}, {0, 0, 100, 100}}, 1001, 640, 480);
  EXPECT_EQ(shared.dirty_rects, (std::vector<PixelRect>{{0, 100, 20, 2}, {0, 0, 100, 100}}));
  merge_damage(shared, false, {}, 1001, 640, 480);  // a cursor alone
  EXPECT_EQ(shared.updates, 1001u);
}

// Whatever a server sends, at most one event of each kind waits: Bells fold
// into the one waiting, a newer cursor, clipboard text or statistics record
// replaces the waiting one, and the once-a-session events queue in order.
TEST(VncEventQueue, AtMostOneEventOfEachKindWaits) {
  VncEventQueue q;
  q.post(RfbEvent::Connected{"desk", "3.8", 8, 8});
  for (int i = 0; i < 100000; ++i) {
    q.post(RfbEvent::Bell{});
    q.post(RfbEvent::Clipboard{std::to_string(i)});
    q.post(RfbEvent::Cursor{std::nullopt});
    q.post(RfbEvent::Stats{RfbStats{.updates_per_second = double(i)}});
  }
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(q.folded(), 4u * 100000 - 4);
  std::vector<RfbEvent> got;
  while (auto e = q.try_recv()) got.push_back(std::move(*e));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].is<RfbEvent::Connected>());
  EXPECT_TRUE(got[1].is<RfbEvent::Bell>());
  EXPECT_EQ(got[2], RfbEvent(RfbEvent::Clipboard{"99999"}));
  EXPECT_EQ(got[4].get_if<RfbEvent::Stats>()->stats.updates_per_second, 99999.0);
  // Taken, a kind may wait again; after the end nothing more is queued.
  q.post(RfbEvent::Bell{});
  q.post(RfbEvent::Disconnected{std::nullopt});
  q.close();
  q.post(RfbEvent::Bell{});
  EXPECT_TRUE(q.try_recv()->is<RfbEvent::Bell>());
  EXPECT_TRUE(q.try_recv()->is<RfbEvent::Disconnected>());
  EXPECT_EQ(q.try_recv().error(), vt::base::RecvError::Disconnected);
}

}  // namespace
}  // namespace vt::rfb
