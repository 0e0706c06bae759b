#pragma once
// The host session view's own steps, apart from drawing: when input is taken
// and the remote-resize timer. Each takes the frame's facts, so they run in
// tests without a window or a session.
#include <chrono>
#include <optional>

#include "input/key_mapping.h"
#include "session/host_session.h"
#include "views/view_core.h"

namespace vt::app {

inline constexpr std::chrono::milliseconds kResizeSettle{400};

// The pointer, wheel and keys are looked at only while no panel is up and
// the stream started.
bool input_allowed(const HostSessionWindow& w);

// The even physical size requested for an area of `width` x `height` points
// at `pixels_per_point`: rounded, kept to 0..65535, lowest bit cleared.
client::Viewport requested_size(float width, float height, float pixels_per_point);

// One frame of the remote-resize timer for the requested size `size`: a size
// held for 400 ms is returned once (and becomes `remote_size`); the last
// requested size or an empty one ends the wait. `repaint_soon` asks for a
// frame 400 ms on while a size waits.
struct ResizeStep {
  std::optional<client::Viewport> send;
  bool repaint_soon = false;
};
ResizeStep remote_resize_step(HostSessionWindow& w, client::Viewport size, Clock::time_point now);

}  // namespace vt::app
