#pragma once
// The VNC session window: the server's screen with its toolbar, the sign-in
// form and the disconnected panel. Session control drains the session's
// events into the `VncSessionWindow` (session/vnc_session.h) before the
// view; the view draws through the session view driver and its input goes
// to the server.
#include <optional>
#include <string>
#include <vector>

#include "session/vnc_session.h"
#include "text/text_tables.h"
#include "views/session_menu.h"
#include "views/session_toolbar.h"
#include "views/view_context.h"

namespace vt::app {

// Draws the window into the current ImGui window; at most one action a frame.
std::optional<SessionViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& window);

// The text of the toolbar's status pill: "Disconnected" once the session
// ended; else the statistics; else "Connecting…" until connected, then
// "Screen Sharing".
std::string vnc_status_text(Language language, const VncSessionWindow& window);

// What a VNC toolbar needs besides the window record.
struct VncToolbarInputs {
  bool connected = false;                   // the menu is offered
  std::optional<PictureSize> picture_size;  // the framebuffer's, once known
  bool sync_clipboard = false;
  bool show_statistics = false;
};
// The session menu's contents for a VNC session window.
SessionMenuState vnc_menu_state(const VncSessionWindow& window, const VncToolbarInputs& inputs);

// The VNC statistics lines; none before the first statistics.
std::vector<std::string> vnc_stats_lines(Language language, const std::optional<rfb::RfbStats>& stats);

}  // namespace vt::app
