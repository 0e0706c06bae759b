#pragma once
// The host session window: the remote picture with its toolbar, panels,
// banners and the host's cursor, and the input sent to the host.
#include <optional>

#include "session/host_session.h"
#include "views/view_context.h"

namespace vt::app {

// Draws the window into the current ImGui window; at most one action a frame.
// Sets `pairing_answered` when the user answers the pairing code.
std::optional<SessionViewAction> host_session_view(const SessionViewContext& ctx, HostSessionWindow& window,
                                                const AudioState& audio);

}  // namespace vt::app
