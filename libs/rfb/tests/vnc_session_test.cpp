// The VNC session's damage hand-over and the window's held-input release, without a server.
#include <gtest/gtest.h>

#include <limits>

#include "vt/rfb/vnc_session.h"
#include "vt/rfb/vnc_window.h"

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
  merge_damage(shared, false, rects(40, 0), 640, 480);
  merge_damage(shared, false, rects(24, 200), 640, 480);
  EXPECT_EQ(shared.dirty_rects.size(), 64u);
  EXPECT_EQ(shared.updates, 2u);

  VncShared over{.width = 640, .height = 480};
  merge_damage(over, false, rects(40, 0), 640, 480);
  merge_damage(over, false, rects(30, 200), 640, 480);
  ASSERT_EQ(over.dirty_rects.size(), 1u);
  EXPECT_EQ(over.dirty_rects[0], (PixelRect{0, 0, 200 + 29 * 3 + 2, 39 + 2}));
  EXPECT_FALSE(over.full_refresh);
}

TEST(MergeDamage, ResizeOrPendingFullRefreshDropsTheRectangles) {
  VncShared shared{.width = 640, .height = 480};
  merge_damage(shared, false, rects(3, 0), 640, 480);
  // A size change between two uploads.
  merge_damage(shared, false, rects(3, 0), 800, 600);
  EXPECT_TRUE(shared.full_refresh);
  EXPECT_TRUE(shared.dirty_rects.empty());
  EXPECT_EQ(shared.width, 800u);
  EXPECT_EQ(shared.height, 600u);
  // The resized flag alone (same size again) forces a full upload too.
  shared.full_refresh = false;
  merge_damage(shared, true, rects(2, 0), 800, 600);
  EXPECT_TRUE(shared.full_refresh);
  EXPECT_TRUE(shared.dirty_rects.empty());
  // While the full upload is pending, damage is dropped.
  merge_damage(shared, false, rects(5, 0), 800, 600);
  EXPECT_TRUE(shared.dirty_rects.empty());
  EXPECT_EQ(shared.updates, 4u);
}

TEST(ReleaseKeys, ReleasesSentKeysInScancodeOrder) {
  KeyState keys;
  keys.pressed[0x1E] = {true, 0x61};
  keys.pressed[0x02] = {true, 0x31};
  keys.pressed[0x2A] = {false, 0xffe1};  // keysym never sent: nothing to release
  EXPECT_EQ(release_all_keys(keys), (std::vector<KeyRelease>{{0x31, false}, {0x61, false}}));
  EXPECT_TRUE(keys.pressed.empty());
}

}  // namespace
}  // namespace vt::rfb
