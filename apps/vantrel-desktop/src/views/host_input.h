#pragma once
// The host session view's input steps, apart from drawing: the toolbar's
// visibility, the remote-resize timer, the pointer, wheel and zoom events,
// the keys, and what focus loss releases. Each takes the frame's facts and a
// sender, so they run in tests without a window or a session.
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "app/gui_host.h"
#include "app/host_session.h"
#include "keys/key_mapping.h"
#include "render/view_transform.h"

namespace vt::app {

inline constexpr std::chrono::milliseconds kResizeSettle{400};

// Hands one input event to the session (the view checks `may_send` inside).
using InputSender = std::function<void(const proto::WireInputEvent&)>;

// Whether `p` lies inside `r`, edges included.
bool contains(const ViewRect& r, ImVec2 p);

// Nothing is sent after the session closed, before the first stream, or in a
// view-only session.
bool may_send(const HostSessionWindow& w);
// The pointer, wheel and keys are looked at only while no panel is up and
// the stream started.
bool input_allowed(const HostSessionWindow& w);

// The toolbar's visibility: always shown outside full screen; in full screen
// shown once the pointer touches the top edge (y <= 2 points below the top)
// and hidden once it is more than 68 points below it.
bool toolbar_visible_after(bool visible, bool full_screen, std::optional<float> hover_points_below_top);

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

// Where the frame's pointer events act: the picture area A, the toolbar T
// (skipped while `toolbar_visible`), the remote size, and the hover position.
struct PointerFrame {
  ViewRect area;
  ViewRect toolbar;
  bool toolbar_visible = false;
  float remote_width = 0, remote_height = 0;
  std::optional<ImVec2> hover;
};

// The frame's pointer events in order: moves inside the picture (or anywhere
// while a button is held) as pointer events when the remote position
// changed, presses and releases through `map_pointer_event`, Ctrl+wheel as a
// zoom about the hover position, other wheel turns over the picture as
// scroll events. `send` gets every event (it applies `may_send` itself).
void handle_pointer_inputs(HostSessionWindow& w, std::span<const PointerInput> inputs, const PointerFrame& frame,
                           const InputSender& send);

// Focus went from the window: a key-up for every held key, then the held
// buttons released at the last position. Runs only on the transition;
// `had_focus` follows `focused` every frame.
void focus_step(HostSessionWindow& w, bool focused, const InputSender& send);

// Sends the frame's mapped keys (already swapped when the computer swaps
// Control and Command) and keeps `held_keys` in step with `keys`. Returns
// whether Ctrl+Alt+Return asked for full screen.
bool send_frame_keys(HostSessionWindow& w, const keys::FrameKeys& frame_keys, const InputSender& send);

// Whether the banner shows this frame: for 6 seconds from when it was set
// (or while that instant lies ahead) and for as long as a reconnection is
// scheduled; once both have passed it is cleared.
bool banner_step(HostSessionWindow& w, Clock::time_point now);

// The keysyms `keys` holds as sent, in scancode order.
std::vector<uint32_t> sent_keysyms(const keys::KeyState& keys);

}  // namespace vt::app
