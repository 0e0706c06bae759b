#include "views/host_input.h"

#include <algorithm>
#include <cmath>

namespace vt::app {
namespace {

constexpr float kToolbarShowY = 2.0f;
constexpr auto kBannerTime = std::chrono::seconds(6);
constexpr float kToolbarHideY = 68.0f;
// Zoom factor per wheel line with Ctrl held (50 points a line, 200 points for e).
constexpr float kZoomPerLine = 0.25f;

PointerButton button_of(int index) {
  switch (index) {
    case 0: return PointerButton::Primary;
    case 1: return PointerButton::Secondary;
    case 2: return PointerButton::Middle;
    case 3: return PointerButton::Extra1;
    default: return PointerButton::Extra2;
  }
}

uint16_t clamp_size(float v) {
  if (!(v > 0)) return 0;  // also not a number
  return static_cast<uint16_t>(std::min(std::lround(v), 65535L));
}

}  // namespace

bool contains(const ViewRect& r, ImVec2 p) {
  return p.x >= r.min_x && p.x <= r.max_x && p.y >= r.min_y && p.y <= r.max_y;
}

bool may_send(const HostSessionWindow& w) { return !w.closed_text && w.stream_info && !w.view_only; }

bool input_allowed(const HostSessionWindow& w) { return !w.closed_text && !w.pairing_code && w.stream_info; }

bool toolbar_visible_after(bool visible, bool full_screen, std::optional<float> hover_points_below_top) {
  if (!full_screen) return true;
  if (!hover_points_below_top) return visible;
  if (*hover_points_below_top <= kToolbarShowY) return true;
  if (*hover_points_below_top > kToolbarHideY) return false;
  return visible;
}

client::Viewport requested_size(float width, float height, float pixels_per_point) {
  const auto even = [](uint16_t v) { return static_cast<uint16_t>(v & 0xFFFEU); };
  return {even(clamp_size(width * pixels_per_point)), even(clamp_size(height * pixels_per_point))};
}

ResizeStep remote_resize_step(HostSessionWindow& w, client::Viewport size, Clock::time_point now) {
  if (size.width == 0 || size.height == 0 || size == w.remote_size) {
    w.pending_since.reset();
    return {};
  }
  if (w.pending_since && w.pending_remote_size == size) {
    const auto waited = now < *w.pending_since ? Clock::duration::zero() : now - *w.pending_since;
    if (waited >= kResizeSettle) {
      w.remote_size = size;
      w.pending_since.reset();
      w.pending_remote_size.reset();
      return {size, false};
    }
    return {std::nullopt, true};
  }
  w.pending_remote_size = size;
  w.pending_since = now;
  return {std::nullopt, true};
}

void handle_pointer_inputs(HostSessionWindow& w, std::span<const PointerInput> inputs, const PointerFrame& f,
                           const InputSender& send) {
  const auto geometry = [&] { return fit_view_rect(w.view_transform, f.area, f.remote_width, f.remote_height); };
  const auto over_toolbar = [&](ImVec2 p) { return f.toolbar_visible && contains(f.toolbar, p); };
  for (const PointerInput& in : inputs) {
    switch (in.kind) {
      case PointerInput::Kind::Move: {
        if (over_toolbar(in.pos)) break;
        if (w.view_transform.zoom > 1.0f) {
          zoom_view_at(w.view_transform, f.area, f.remote_width, f.remote_height, in.pos.x, in.pos.y);
        }
        const ViewGeometry g = geometry();
        if (!contains(g.visible_rect, in.pos) && w.pointer.buttons == 0) break;
        const RemotePoint r = map_to_remote(g, in.pos.x, in.pos.y);
        if (w.pointer.last_position == r) break;
        w.pointer.last_position = r;
        send(proto::WireInputEvent(proto::WireInputEvent::Pointer{r.x, r.y, w.pointer.buttons}));
        break;
      }
      case PointerInput::Kind::Button: {
        if (in.pressed && over_toolbar(in.pos)) break;
        if (auto e = map_pointer_event(w.pointer, geometry(), in.pos.x, in.pos.y, button_of(in.button), in.pressed)) {
          send(*e);
        }
        break;
      }
      case PointerInput::Kind::Wheel: {
        if (!f.hover) break;
        if (in.zoom_modifier) {
          const float factor = std::exp(in.dy * kZoomPerLine);
          set_view_zoom(w.view_transform, f.area, f.remote_width, f.remote_height, f.hover->x, f.hover->y, factor);
          break;
        }
        const ViewGeometry g = geometry();
        if (!contains(g.visible_rect, *f.hover)) break;
        for (const auto& e : map_wheel_to_scroll(w.pointer, g, WheelUnit::Lines, in.dx, in.dy, WheelPhase::Move, 0)) {
          send(e);
        }
        break;
      }
    }
  }
}

bool banner_step(HostSessionWindow& w, Clock::time_point now) {
  if (!w.banner) return false;
  const bool fresh = w.banner->since > now || now - w.banner->since < kBannerTime;
  if (fresh || w.reconnect_due) return true;
  w.banner.reset();
  return false;
}

std::vector<uint32_t> sent_keysyms(const keys::KeyState& keys) {
  std::vector<uint32_t> out;
  for (const auto& [scancode, held] : keys.pressed) {
    if (held.keysym_sent) out.push_back(held.keysym);
  }
  return out;
}

void focus_step(HostSessionWindow& w, bool focused, const InputSender& send) {
  if (!focused && w.had_focus) {
    for (const keys::KeyEvent& k : keys::release_all_keys(w.keys)) {
      const uint32_t sym = w.swap_control_command ? keys::swap_control_command(k.keysym) : k.keysym;
      send(proto::WireInputEvent(proto::WireInputEvent::Key{sym, false}));
    }
    w.held_keys.clear();
    if (w.pointer.buttons != 0) {
      w.pointer.buttons = 0;
      if (const auto p = w.pointer.last_position) send(proto::WireInputEvent(proto::WireInputEvent::Pointer{p->x, p->y, 0}));
    }
  }
  w.had_focus = focused;
}

bool send_frame_keys(HostSessionWindow& w, const keys::FrameKeys& frame_keys, const InputSender& send) {
  for (const keys::KeyEvent& k : frame_keys.keys) send(proto::WireInputEvent(proto::WireInputEvent::Key{k.keysym, k.down}));
  // Unswapped: the session's end swaps them on the way out. A view-only
  // session sent none, so its end releases none.
  w.held_keys = may_send(w) ? sent_keysyms(w.keys) : std::vector<uint32_t>{};
  return frame_keys.toggle_full_screen;
}

}  // namespace vt::app
