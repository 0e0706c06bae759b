/*
 * Computes where a remote picture lies in a window and maps window points back to remote pixels.
 * fitted_rect fits the picture with its aspect kept. fit_view_rect scales that by the
 * ViewTransform zoom and places it by the stored centre fractions, giving the ViewGeometry that
 * map_to_remote and apply_pointer_button use. zoom_view_at and set_view_zoom rewrite the
 * ViewTransform so the next fit_view_rect places the picture as wanted. wheel_steps carries
 * fractional wheel turns in PointerState between calls.
 */
#include "input/view_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vt::app {
namespace {

// Values out of range saturate to the int16 limits instead of wrapping.
int16_t clamp_i16(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// One axis of fit_view_rect: the picture's leading edge.
float place_axis(float a0, float a1, float size, float centre) {
  const float extent = a1 - a0;
  if (size <= extent) return (a0 + a1 - size) / 2.0f;
  const float left = (a0 + a1) / 2.0f - centre * size;
  return std::clamp(left, a1 - size, a0);
}

// f at or past 1 becomes n, then is cut to n − 1. So points past the far edge map to the last
// pixel, and points before the near edge (or NaN) map to pixel 0. E.g. psize 480, n 960, offset
// 100: floor(100 × 960 / 480) = 200.
uint16_t map_axis(float p, float pmin, float psize, float n) {
  // The offset is scaled before it is divided, so that at 1:1 a window
  // point is its own pixel exactly (100 / 480 * 480 is 99.99999 in floats).
  const double offset = static_cast<double>(p) - static_cast<double>(pmin);
  double f = offset / static_cast<double>(psize);
  if (std::isnan(f) || f < 0.0) f = 0.0;
  double v = f == 0.0 ? 0.0 : f >= 1.0 ? static_cast<double>(n) : std::floor(offset * n / psize);
  v = std::min(v, static_cast<double>(n) - 1.0);
  v = std::max(v, 0.0);
  // The 65535 cap keeps the cast in range for remote sizes wider than uint16.
  return static_cast<uint16_t>(std::min(v, 65535.0));
}

}  // namespace

// The negated comparisons also catch NaN sizes. s is the smaller ratio, e.g. area 1000×500 for
// 1920×1080: min(0.52, 0.46) = 0.46, about 889×500.
ViewRect fitted_rect(const ViewRect& area, float w, float h) {
  const float aw = area.width(), ah = area.height();
  const float cx = (area.min_x + area.max_x) / 2.0f, cy = (area.min_y + area.max_y) / 2.0f;
  if (!(w > 0) || !(h > 0) || !(aw > 0) || !(ah > 0)) return {cx, cy, cx, cy};
  float s = std::min(aw / w, ah / h);
  if (std::isnan(ah / h)) s = aw / w;
  const float fw = w * s, fh = h * s;
  return {cx - fw / 2.0f, cy - fh / 2.0f, cx + fw / 2.0f, cy + fh / 2.0f};
}

// visible_rect is the picture cut to the area, and uv_rect is its position as fractions of the
// picture. uv_rect keeps its default 0..1 when the zoomed picture is empty.
ViewGeometry fit_view_rect(const ViewTransform& t, const ViewRect& area, float w, float h) {
  const ViewRect f = fitted_rect(area, w, h);
  const float zw = f.width() * t.zoom, zh = f.height() * t.zoom;
  const float left = place_axis(area.min_x, area.max_x, zw, t.centre_x);
  const float top = place_axis(area.min_y, area.max_y, zh, t.centre_y);
  ViewGeometry g;
  g.picture_rect = {left, top, left + zw, top + zh};
  g.visible_rect = {std::max(left, area.min_x), std::max(top, area.min_y), std::min(left + zw, area.max_x),
                    std::min(top + zh, area.max_y)};
  if (zw > 0 && zh > 0) {
    g.uv_rect = {(g.visible_rect.min_x - left) / zw, (g.visible_rect.min_y - top) / zh,
                 (g.visible_rect.max_x - left) / zw, (g.visible_rect.max_y - top) / zh};
  }
  g.remote_width = w;
  g.remote_height = h;
  return g;
}

// Maps the pointer's fraction across the area into [half, 1 − half], where half is half the share
// of the zoomed picture the area shows, so the centre never pans past an edge. E.g. zoom 2 with
// the picture filling the area: half 0.25, and the pointer at the right end gives centre 0.75. The
// negated test also resets on NaN.
void zoom_view_at(ViewTransform& t, const ViewRect& area, float w, float h, float px, float py) {
  if (!(t.zoom > 1.0f)) {
    t = ViewTransform{};
    return;
  }
  const ViewRect f = fitted_rect(area, w, h);
  auto axis = [&](float p, float amin, float asize, float fsize) {
    const float tt = std::clamp((p - amin) / std::max(asize, 1.0f), 0.0f, 1.0f);
    const float half = std::min(asize / (t.zoom * fsize), 1.0f) * 0.5f;
    return (1.0f - 2.0f * half) * tt + half;
  };
  t.centre_x = axis(px, area.min_x, area.width(), f.width());
  t.centre_y = axis(py, area.min_y, area.height(), f.height());
}

// Geometry is taken at the old zoom, so a is the anchor's fraction along the current picture. b is
// the anchor's offset from the area centre in new-picture widths. A centre of a − b puts the same
// fraction back under the anchor after refitting, clamped as in zoom_view_at. An unchanged clamped
// zoom returns early; the 0.001 floors avoid division by zero.
void set_view_zoom(ViewTransform& t, const ViewRect& area, float w, float h, float ax, float ay, float factor) {
  const ViewGeometry g = fit_view_rect(t, area, w, h);
  const float next = std::clamp(factor * t.zoom, kMinZoom, kMaxZoom);
  if (next == t.zoom) return;
  const ViewRect f = fitted_rect(area, w, h);
  const float cx = (area.min_x + area.max_x) / 2.0f, cy = (area.min_y + area.max_y) / 2.0f;
  auto axis = [&](float anchor, float pmin, float psize, float acentre, float asize, float fsize) {
    const float a = (anchor - pmin) / std::max(psize, 0.001f);
    const float b = (anchor - acentre) / std::max(fsize * next, 0.001f);
    const float half = std::min(asize / std::max(next * fsize, 0.001f), 1.0f) * 0.5f;
    return std::clamp(a - b, half, 1.0f - half);
  };
  t.centre_x = axis(ax, g.picture_rect.min_x, g.picture_rect.width(), cx, area.width(), f.width());
  t.centre_y = axis(ay, g.picture_rect.min_y, g.picture_rect.height(), cy, area.height(), f.height());
  t.zoom = next;
}

RemotePoint map_to_remote(const ViewGeometry& g, float x, float y) {
  return {map_axis(x, g.picture_rect.min_x, g.picture_rect.width(), g.remote_width),
          map_axis(y, g.picture_rect.min_y, g.picture_rect.height(), g.remote_height)};
}

// Extra buttons return false without touching the state. Presses must land in the visible picture,
// but a release is accepted anywhere once its press was sent, so a drag ending outside still
// releases, at the nearest edge pixel.
bool apply_pointer_button(PointerState& state, const ViewGeometry& g, float x, float y, PointerButton button,
                          bool pressed) {
  uint8_t mask = 0;
  switch (button) {
    case PointerButton::Primary: mask = kButtonPrimary; break;
    case PointerButton::Middle: mask = kButtonMiddle; break;
    case PointerButton::Secondary: mask = kButtonSecondary; break;
    default: return false;
  }
  const ViewRect& v = g.visible_rect;
  if (pressed) {
    if (!(x >= v.min_x && x <= v.max_x && y >= v.min_y && y <= v.max_y)) return false;
    state.buttons |= mask;
  } else {
    if ((state.buttons & mask) == 0) return false;
    state.buttons &= static_cast<uint8_t>(~mask);
  }
  state.last_position = map_to_remote(g, x, y);
  return true;
}

// trunc goes toward zero, so the remainder keeps the turn's sign. E.g. 0.6 carried plus 0.7 gives
// one step and 0.3 carried; −0.4 plus −0.8 gives −1 and −0.2 carried.
std::optional<WheelSteps> wheel_steps(PointerState& state, float dx, float dy) {
  // A turn that is no number would stop the wheel for good through the remainder.
  if (!std::isfinite(dx)) dx = 0;
  if (!std::isfinite(dy)) dy = 0;
  const float ax = state.wheel_remainder_x + dx, ay = state.wheel_remainder_y + dy;
  const float wx = std::trunc(ax), wy = std::trunc(ay);
  state.wheel_remainder_x = ax - wx;
  state.wheel_remainder_y = ay - wy;
  if (wx == 0.0f && wy == 0.0f) return std::nullopt;
  return WheelSteps{clamp_i16(wx), clamp_i16(wy)};
}

}  // namespace vt::app
