#pragma once
// The right-hand controls of both session toolbars: Disconnect, Full Screen,
// the "Session" menu, the zoom buttons and the hint that leaves full screen.
// They are laid out from the right end of the current toolbar row, right to
// left, centred in the row's height, and keep nothing between frames: a
// click is recorded in the session view's action slot, a zoom click changes
// the view transform directly. Window thread only.
#include <optional>
#include <string_view>
#include <utility>

#include "input/view_transform.h"
#include "session/view_state.h"
#include "text/text_tables.h"

namespace vt::app {

struct SessionMenuState;  // views/session_menu.h

// The height of a toolbar row, points.
inline constexpr float kToolbarRowHeight = 32.0f;

// Width and height of the remote picture, remote pixels.
using PictureSize = std::pair<float, float>;

// What both toolbars take of the frame.
struct ToolbarFrame {
  Language language = Language::English;
  bool full_screen = false;
  ViewRect view_rect;  // where the picture is laid out (the zoom pivot is its centre)
};

// The row the toolbar draws into: from the current ImGui cursor to the right
// end of the window's content region, one toolbar row high.
struct ToolbarRow {
  float left = 0, right = 0, top = 0, height = 0;  // window pixels
  static ToolbarRow at_cursor();
};

// Whether a session menu (or any other popup) is open: its clicks are not
// the remote computer's.
bool session_menu_open();

// Either toolbar's controls in `row`, right to left: Disconnect, Full
// Screen, the session menu when `menu` is given, the zoom buttons once the
// picture's size is known, and the full-screen hint. Disconnect, Full Screen
// and a menu choice go to `action`; returns the left edge of what they took.
float session_toolbar_ui(const ToolbarRow& row, const ToolbarFrame& frame, const SessionMenuState* menu,
                         std::optional<PictureSize> picture, ViewTransform& transform,
                         std::optional<SessionViewAction>& action);

}  // namespace vt::app
