#pragma once
// The geometry both session views share: where the remote picture lies in the
// window (fit, zoom, pan), which remote pixel a window point means, the
// pointer-button state, and the conversions of wheel events into scroll
// events (own protocol) and wheel buttons (VNC). Pure functions: nothing here
// draws, locks or sends. Window coordinates are logical points.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vt/proto/input.h"

namespace vt::app {

struct ViewRect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float width() const { return max_x - min_x; }
  float height() const { return max_y - min_y; }
  bool operator==(const ViewRect&) const = default;
};

// One per session window. A new window shows the whole picture.
struct ViewTransform {
  float centre_x = 0.5f;  // fraction of the zoomed picture at the view's centre
  float centre_y = 0.5f;
  float zoom = 1.0f;  // 1 (fitted) to 8
};

inline constexpr float kMinZoom = 1.0f;
inline constexpr float kMaxZoom = 8.0f;
inline constexpr float kZoomInFactor = 1.5f;
inline constexpr float kZoomOutFactor = 1.0f / 1.5f;

// Computed each frame, never stored.
struct ViewGeometry {
  ViewRect picture_rect;  // the whole picture after fit, zoom and pan
  ViewRect visible_rect;  // picture_rect cut to the available rectangle
  ViewRect uv_rect{0, 0, 1, 1};  // the visible part in texture coordinates
  float remote_width = 0;
  float remote_height = 0;
  // Points per remote pixel.
  float scale() const { return remote_width > 0 ? picture_rect.width() / remote_width : 0.0f; }
};

// The picture fitted (aspect kept) and centred in `area`; a point at the
// centre when either size is empty.
ViewRect fitted_rect(const ViewRect& area, float remote_width, float remote_height);

ViewGeometry fit_view_rect(const ViewTransform& t, const ViewRect& area, float remote_width, float remote_height);

// Pans a zoomed view so the part under the pointer comes into view; at zoom 1
// (or below) resets the view.
void zoom_view_at(ViewTransform& t, const ViewRect& area, float remote_width, float remote_height, float px,
                  float py);

// Multiplies the zoom by `factor` (kept to 1..8) keeping the remote point
// under the anchor in place.
void set_view_zoom(ViewTransform& t, const ViewRect& area, float remote_width, float remote_height, float ax,
                   float ay, float factor);

// The remote pixel under window point (x, y); points outside the picture map
// to the nearest edge pixel.
struct RemotePoint {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const RemotePoint&) const = default;
};
RemotePoint map_to_remote(const ViewGeometry& g, float x, float y);

// One per session window.
struct PointerState {
  float wheel_remainder_x = 0;
  float wheel_remainder_y = 0;
  std::optional<RemotePoint> last_position;
  uint8_t buttons = 0;  // 1 primary, 2 middle, 4 secondary: what the remote side was told is down
};

enum class PointerButton : uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };

// A press or release at (x, y) applied to `state`: whether it counts (then
// `buttons` holds the new mask and `last_position` the mapped point). It
// does not for a button we do not send, a press outside the visible
// picture, or a release whose press was not sent.
bool apply_pointer_button(PointerState& state, const ViewGeometry& g, float x, float y, PointerButton button,
                          bool pressed);

enum class WheelUnit : uint8_t { Points, Lines, Pages };
enum class WheelPhase : uint8_t { Start, Move, End, Cancel };

// A wheel event for the own protocol: at most one event.
std::vector<proto::WireInputEvent> map_wheel_to_scroll(PointerState& state, const ViewGeometry& g, WheelUnit unit,
                                                       float dx, float dy, WheelPhase phase, int gesture_kind);

// RFB wheel buttons (masks 8, 16, 32, 64) for one event of map_wheel_to_scroll;
// `remainder` is kept by the VNC window.
std::vector<uint8_t> wheel_to_vnc_buttons(std::pair<float, float>& remainder, const proto::WireInputEvent& event,
                                          float scale);

}  // namespace vt::app
