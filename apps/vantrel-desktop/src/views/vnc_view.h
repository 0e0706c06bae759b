#pragma once
// The VNC session window: the server's screen with its toolbar, the sign-in
// form and the disconnected panel, and the input sent to the server. The
// view drains the session's events itself and keeps everything it needs
// between frames in the `VncSessionWindow`.
#include <functional>
#include <optional>
#include <string>

#include "app/active_session.h"
#include <imgui.h>

#include "render/view_transform.h"
#include "views/view_context.h"

namespace vt::app {

// Draws the window into the current ImGui window; at most one action a frame.
std::optional<VncViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& window);

// Makes the cursor texture of an image (none: the image cannot be shown).
using CursorLoader = std::function<std::optional<VncCursorImage>(const rfb::RfbCursor&)>;

// One event of the session, applied to the window (a null loader loads no
// cursor picture).
void apply_vnc_event(VncSessionWindow& window, rfb::VncEvent event, Language language,
                     const CursorLoader& load_cursor);

// The framebuffer region a zoomed view shows (the visible texture
// coordinates widened to whole pixels).
rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height);

// Asks the server for the visible region while zoomed in, and for the whole
// screen again at zoom 1; only when that changes.
void update_region_of_interest(VncSessionWindow& window, const ViewGeometry& g, uint32_t width, uint32_t height);

// A choice of the session menu: the action for the App, when it needs one.
// Keys (shortcuts, the paste keystroke) and the pasted text are sent only
// while the session takes input. `start_paste` starts reading the local
// clipboard for a paste (a later frame sends it, app/session_clipboard.h).
std::optional<VncViewAction> apply_vnc_menu_action(VncSessionWindow& window, SessionAction action,
                                                   const std::function<void()>& start_paste);

// Whether the session takes input: no panel is up and the window is not view-only.
bool vnc_input_allowed(const VncSessionWindow& window);

// The pointer, button, wheel and zoom input of one frame.
struct VncPointerInput {
  std::optional<ImVec2> pointer;  // window pixels, when known
  bool moved = false;
  bool pressed[3] = {};   // primary, secondary, middle
  bool released[3] = {};
  float wheel_x = 0, wheel_y = 0;  // lines; positive: content moves right / down
  float zoom_factor = 1;           // a zoom gesture (1: none)
};

// Sends the frame's pointer input to the server (the view calls it only
// while input is allowed and the picture is shown).
void vnc_pointer_input(VncSessionWindow& window, const VncPointerInput& in, const ViewRect& picture_area,
                       const std::optional<ViewRect>& toolbar, uint32_t width, uint32_t height);

}  // namespace vt::app
