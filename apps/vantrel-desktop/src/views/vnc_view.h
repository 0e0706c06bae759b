#pragma once
// The VNC session window: the server's screen with its toolbar, the sign-in
// form and the disconnected panel, and the input sent to the server. The
// view drains the session's events itself.
#include <optional>

#include "app/active_session.h"
#include "views/view_context.h"

namespace vt::app {

// Draws the window into the current ImGui window; at most one action a frame.
std::optional<VncViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& window);

}  // namespace vt::app
