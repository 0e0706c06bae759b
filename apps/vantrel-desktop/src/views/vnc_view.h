#pragma once
// The VNC session window: the server's screen with its toolbar, the sign-in
// form and the disconnected panel. Session control drains the session's
// events into the `VncSessionWindow` before the view; the view draws through
// the session view driver and its input goes to the server.
#include <functional>
#include <optional>

#include "input/view_transform.h"
#include "session/session_control.h"
#include "views/view_context.h"

namespace vt::app {

// Draws the window into the current ImGui window; at most one action a frame.
std::optional<SessionViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& window);

// Makes the cursor texture of an image (none: the image cannot be shown).
using CursorLoader = std::function<std::optional<CachedCursor>(const rfb::RfbCursor&)>;

// The text of the toolbar's status pill: "Disconnected" once the session
// ended; else the statistics; else "Connecting…" until connected, then
// "Screen Sharing".
std::string vnc_status_text(Language language, const VncSessionWindow& window);

// One event of the session, applied to the window (a null loader, or one
// that gives none, loads no cursor picture).
void apply_vnc_event(VncSessionWindow& window, rfb::VncEvent event, Language language,
                     const CursorLoader& load_cursor);

// The framebuffer region a zoomed view shows (the visible texture
// coordinates widened to whole pixels).
rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height);

// Asks the server for the visible region while zoomed in, and for the whole
// screen again at zoom 1; only when that changes.
void update_region_of_interest(VncSessionWindow& window, const ViewGeometry& g, uint32_t width, uint32_t height);

}  // namespace vt::app
