// The view transform and the pointer and wheel mappings.
#include "input/view_transform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt::app {
namespace {

void expect_rect(const ViewRect& r, ViewRect want, float tol = 1e-3f) {
  EXPECT_NEAR(r.min_x, want.min_x, tol);
  EXPECT_NEAR(r.min_y, want.min_y, tol);
  EXPECT_NEAR(r.max_x, want.max_x, tol);
  EXPECT_NEAR(r.max_y, want.max_y, tol);
}

TEST(ViewTransform, FitZoomAndPanTable) {
  const ViewRect area{0, 0, 1000, 1000};
  struct Case {
    const char* name;
    ViewTransform t;
    ViewRect area;
    float w, h;
    ViewRect picture, visible, uv;
  };
  const Case cases[] = {
      {"empty remote", {}, area, 0, 0, {500, 500, 500, 500}, {500, 500, 500, 500}, {0, 0, 1, 1}},
      {"empty area", {}, {10, 10, 10, 50}, 640, 480, {10, 30, 10, 30}, {10, 30, 10, 30}, {0, 0, 1, 1}},
      {"fit", {}, area, 1920, 1080, {0, 218.75f, 1000, 781.25f}, {0, 218.75f, 1000, 781.25f}, {0, 0, 1, 1}},
      {"zoom 2 centred", {0.5f, 0.5f, 2.0f}, area, 1920, 1080, {-500, -62.5f, 1500, 1062.5f}, area,
       {0.25f, 0.0556f, 0.75f, 0.9444f}},
      {"zoom 2 centre at the left edge", {0.0f, 0.5f, 2.0f}, area, 1920, 1080, {0, -62.5f, 2000, 1062.5f}, area,
       {0.0f, 0.0556f, 0.5f, 0.9444f}},
      {"zoom 2 centre past the right edge", {1.5f, 0.5f, 2.0f}, area, 1920, 1080, {-1000, -62.5f, 1000, 1062.5f},
       area, {0.5f, 0.0556f, 1.0f, 0.9444f}},
      {"offset area, zoom 1.5 still fits vertically", {0.5f, 0.5f, 1.5f}, {100, 50, 600, 550}, 1000, 500,
       {-25, 112.5f, 725, 487.5f}, {100, 112.5f, 600, 487.5f}, {0.1667f, 0, 0.8333f, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewGeometry g = fit_view_rect(c.t, c.area, c.w, c.h);
    expect_rect(g.picture_rect, c.picture);
    expect_rect(g.visible_rect, c.visible);
    expect_rect(g.uv_rect, c.uv, 1e-4f);
    EXPECT_EQ(g.remote_width, c.w);
  }
}

TEST(ViewTransform, SetZoomKeepsTheAnchorAndStopsAtTheLimits) {
  const ViewRect area{0, 0, 1000, 1000};
  ViewTransform t;
  // The remote point under the anchor stays under it.
  const float ax = 250, ay = 500;  // where the covering rule does not move the picture
  const RemotePoint before = map_to_remote(fit_view_rect(t, area, 1920, 1080), ax, ay);
  set_view_zoom(t, area, 1920, 1080, ax, ay, 2.0f);
  EXPECT_FLOAT_EQ(t.zoom, 2.0f);
  const ViewGeometry g = fit_view_rect(t, area, 1920, 1080);
  const RemotePoint after = map_to_remote(g, ax, ay);
  EXPECT_NEAR(after.x, before.x, 1);
  EXPECT_NEAR(after.y, before.y, 1);
  // Past 8 stops at 8; at 8 a further zoom in changes nothing.
  set_view_zoom(t, area, 1920, 1080, 500, 500, 100.0f);
  EXPECT_FLOAT_EQ(t.zoom, 8.0f);
  const ViewTransform at8 = t;
  set_view_zoom(t, area, 1920, 1080, 10, 10, kZoomInFactor);
  EXPECT_EQ(t.zoom, at8.zoom);
  EXPECT_EQ(t.centre_x, at8.centre_x);
  EXPECT_EQ(t.centre_y, at8.centre_y);
  // Zooming out below 1 stops at 1; the picture then fits again.
  set_view_zoom(t, area, 1920, 1080, 500, 500, 0.001f);
  EXPECT_FLOAT_EQ(t.zoom, 1.0f);
  expect_rect(fit_view_rect(t, area, 1920, 1080).picture_rect, {0, 218.75f, 1000, 781.25f});
}

TEST(ViewTransform, ZoomAtFollowsThePointerAndResetsAtZoomOne) {
  const ViewRect area{0, 0, 1000, 1000};
  ViewTransform t{0.1f, 0.9f, 1.0f};
  zoom_view_at(t, area, 1920, 1080, 0, 0);
  EXPECT_EQ(t.centre_x, 0.5f);
  EXPECT_EQ(t.centre_y, 0.5f);
  EXPECT_EQ(t.zoom, 1.0f);
  t.zoom = 2.0f;
  struct Case {
    float px, expect_uv_min_x, expect_uv_max_x;
  };
  for (const Case c : {Case{0, 0.0f, 0.5f}, Case{1000, 0.5f, 1.0f}, Case{500, 0.25f, 0.75f}, Case{-50, 0.0f, 0.5f}}) {
    zoom_view_at(t, area, 1920, 1080, c.px, 500);
    const ViewGeometry g = fit_view_rect(t, area, 1920, 1080);
    EXPECT_NEAR(g.uv_rect.min_x, c.expect_uv_min_x, 1e-4f) << c.px;
    EXPECT_NEAR(g.uv_rect.max_x, c.expect_uv_max_x, 1e-4f) << c.px;
  }
}

TEST(ViewTransform, WindowPointsMapToRemotePixelsClampedAtTheEdges) {
  const ViewGeometry g = fit_view_rect({}, {0, 0, 1000, 1000}, 1920, 1080);  // scale 1000/1920
  struct Case {
    float x, y;
    RemotePoint want;
  };
  const Case cases[] = {
      {0, 218.75f, {0, 0}},
      {1000, 781.25f, {1919, 1079}},  // right and bottom edges: the last pixel
      {500, 500, {960, 540}},
      {-20, 0, {0, 0}},  // outside: the nearest edge pixel
      {2000, 900, {1919, 1079}},
      {NAN, NAN, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(map_to_remote(g, c.x, c.y), c.want) << c.x << "," << c.y;
  // A remote picture wider than 16 bits stays within 0..65535.
  const ViewGeometry wide = fit_view_rect({}, {0, 0, 1000, 10}, 100000, 1);
  EXPECT_EQ(map_to_remote(wide, 1000, 5).x, 65535);
}

TEST(PointerMapping, PressesAndReleasesFollowWhatWasSent) {
  const ViewGeometry g = fit_view_rect({}, {0, 0, 1000, 1000}, 1920, 1080);
  PointerState s;
  // A press just outside the picture sends nothing and does not count as held.
  EXPECT_FALSE(apply_pointer_button(s, g, 500, 218.0f, PointerButton::Primary, true));
  EXPECT_EQ(s.buttons, 0);
  EXPECT_FALSE(apply_pointer_button(s, g, 500, 218.0f, PointerButton::Primary, false));
  // Extra buttons are not sent.
  EXPECT_FALSE(apply_pointer_button(s, g, 500, 500, PointerButton::Extra1, true));
  // Press primary on the edge: counts.
  ASSERT_TRUE(apply_pointer_button(s, g, 1000, 781.25f, PointerButton::Primary, true));
  EXPECT_EQ(s.buttons, 1);
  EXPECT_EQ(s.last_position, (RemotePoint{1919, 1079}));
  // Releasing secondary while only primary is held: nothing.
  EXPECT_FALSE(apply_pointer_button(s, g, 500, 500, PointerButton::Secondary, false));
  ASSERT_TRUE(apply_pointer_button(s, g, 500, 500, PointerButton::Middle, true));
  EXPECT_EQ(s.buttons, 3);
  // A release counts anywhere once its press was sent.
  ASSERT_TRUE(apply_pointer_button(s, g, -100, 500, PointerButton::Primary, false));
  EXPECT_EQ(s.buttons, 2);
  EXPECT_EQ(s.last_position, (RemotePoint{0, 540}));
}

TEST(WheelMapping, WholeStepsKeepTheirRemainders) {
  PointerState s;
  // 0.4 lines: nothing, nothing, then one step with 0.2 kept.
  EXPECT_FALSE(wheel_steps(s, 0, 0.4f));
  EXPECT_FALSE(wheel_steps(s, 0, 0.4f));
  EXPECT_EQ(wheel_steps(s, 0, 0.4f), (WheelSteps{0, 1}));
  EXPECT_NEAR(s.wheel_remainder_y, 0.2f, 1e-5f);
  s = {};
  EXPECT_EQ(wheel_steps(s, -2.5f, 0), (WheelSteps{-2, 0}));
  EXPECT_EQ(wheel_steps(s, -0.5f, 0), (WheelSteps{-1, 0}));
  // Huge turns are held to 16 bits.
  EXPECT_EQ(wheel_steps(s, 1e9f, -1e9f), (WheelSteps{32767, -32768}));
  // A turn that is no number counts as none and leaves the wheel working.
  s = {};
  EXPECT_FALSE(wheel_steps(s, std::nanf(""), INFINITY));
  EXPECT_EQ(wheel_steps(s, 0, 1), (WheelSteps{0, 1}));
}

}  // namespace
}  // namespace vt::app
