#pragma once
// The core both session views share, whatever the protocol: the window's
// geometry (toolbar, picture area), the window's pointer events in arrival
// order against the view transform (moves, buttons, wheel, zoom), the keys,
// what focus loss releases, the toolbar's visibility, the banner's time, and
// which parts of the window are our own widgets. Remote input leaves through
// a `RemoteInput` (input/remote_input.h), one adapter per protocol
// (session/input_adapters.h).
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

#include "input/key_mapping.h"
#include "input/remote_input.h"
#include "input/view_transform.h"
#include "shell/window_shell.h"
#include "session/view_state.h"

namespace vt::app {

inline constexpr float kToolbarHeight = 44.0f;  // points

// Whether `p` lies inside `r`, edges included.
bool contains(const ViewRect& r, ImVec2 p);

// The window's rectangles this frame: all of it, the toolbar along its top
// (44 points), and the picture area under the toolbar, or the whole window
// in full screen (where the toolbar floats over the picture).
struct ViewAreas {
  ViewRect window;
  ViewRect toolbar;
  ViewRect area;
};
ViewAreas view_areas(const ViewRect& window, bool full_screen);
// The same for the window's main viewport.
ViewAreas view_areas(bool full_screen);

// The toolbar's visibility: always shown outside full screen; in full screen
// shown once the pointer touches the top edge (y <= 2 points below the top)
// and hidden once it is more than 68 points below it.
bool toolbar_visible_after(bool visible, bool full_screen, std::optional<float> hover_points_below_top);

// Whether a banner shows this frame: for 6 seconds from when it was set (or
// while that instant lies ahead) and while `hold` is set; once both have
// passed it is cleared.
bool banner_shown(std::optional<Banner>& banner, Clock::time_point now, bool hold = false);

// Where the frame's pointer events act: the picture area, the toolbar
// (skipped while `toolbar_visible`), the remote size, and the rectangles of
// our own widgets that take the pointer (panels, buttons, menus): what lies
// over them is theirs and never the remote computer's.
struct PointerFrame {
  ViewRect area;
  ViewRect toolbar;
  bool toolbar_visible = false;
  float remote_width = 0, remote_height = 0;
  std::vector<ViewRect> widgets;
};

// Whether a point is ours: over the visible toolbar or one of our widgets.
bool over_own_widget(const PointerFrame& frame, ImVec2 p);

// The frame's pointer events in order: moves inside the picture (or
// anywhere while a button is held) as pointer input when the remote
// position changed, presses and releases (a press over our own widgets
// stays ours; a release is always handled, so a drag ends), Ctrl+wheel as a
// zoom about the pointer, other wheel turns over the picture as whole
// wheel steps. Zoomed in, every move pans the view after the pointer.
void handle_pointer_inputs(ViewTransform& view, PointerState& pointer, std::span<const PointerInput> inputs,
                           const PointerFrame& frame, RemoteInput& out);

// Focus went from the window: a key-up for every held key, then the held
// buttons released at the last position (through `out`, which sends what
// the session may send). Runs only on the transition; `had_focus` follows
// `focused` every frame.
void focus_step(SessionViewState& state, bool focused, RemoteInput& out);

// Lays the areas made this frame (ImGui windows, by id; a null id or an area
// not made this frame is skipped) one above the other in the order given,
// bottom first, in the places they already hold among the window's areas:
// an area first made late in a session would otherwise stay above those
// made after it in every frame. Areas not named keep their places (an open
// menu stays above them all).
void stack_areas(std::initializer_list<const char*> bottom_to_top);

// The rectangles of the window's own widgets that take the pointer, as the
// last frame laid them out: every area but the one the view draws into,
// those that let the pointer through, and ImGui's fallback window.
std::vector<ViewRect> own_widget_rects();

}  // namespace vt::app
