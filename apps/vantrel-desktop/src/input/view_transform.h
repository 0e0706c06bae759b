#pragma once
// The geometry both session views share: where the remote picture lies in the
// window (fit, zoom, pan), which remote pixel a window point means, the
// pointer-button state, and wheel turns as whole scroll steps. Pure
// functions: nothing here draws, locks or sends, and nothing knows a
// protocol. Window coordinates are logical points.
#include <cstdint>
#include <optional>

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

// The pointer buttons the remote side is told about, as a mask.
inline constexpr uint8_t kButtonPrimary = 1;
inline constexpr uint8_t kButtonMiddle = 2;
inline constexpr uint8_t kButtonSecondary = 4;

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

// Whole scroll steps of one wheel turn (positive: the content moves right
// or down, the wheel turned left or away from the user).
struct WheelSteps {
  int16_t dx = 0;
  int16_t dy = 0;
  bool operator==(const WheelSteps&) const = default;
};

// A wheel turn of `dx` x `dy` lines as whole steps; the fractions carry over
// in `state` to the next turn. None while less than a step gathered.
std::optional<WheelSteps> wheel_steps(PointerState& state, float dx, float dy);

}  // namespace vt::app
