#pragma once
// The engine of a frame, apart from drawing: this PC's identity, the refresh
// of saved computers when discovery moved (with the start of host probes),
// the probe results, and the host branch's timers. Time comes from the
// caller, so tests run it on a simulated clock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/host_probes.h"
#include "session/host_session.h"

namespace vt::app {

// A session window runs its frame (timers, clipboard, banners) at least this
// often, even when nothing asked for one.
inline constexpr std::chrono::milliseconds kSessionRepaintInterval{500};

// This PC's identity, the refresh of saved computers when discovery moved
// (with the start of host probes) and the probe results; what both changed is
// saved in one write. Returns whether the discovery generation moved.
bool frame_refresh(LibraryView& view, ProbeBook& probes, const std::shared_ptr<store::DesktopStore>& desktop_store,
                   Clock::time_point now, const ProbeLauncher& launch);

// The frame's engine without drawing: refresh, probes, the host branch's
// events, timers and reconnect. False when the session view is not drawn
// this frame (a reconnect replaced the session).
bool app_frame_engine(App& app, Clock::time_point now);

}  // namespace vt::app
