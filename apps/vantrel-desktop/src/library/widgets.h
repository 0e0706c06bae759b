#pragma once
// Small widgets of the library window and its sheets that the UI kit does not
// have: added space, a spinner and single-line text fields (plain or masked) with a hint.
// Each records itself with an active recorder. Window thread only.
#include <string>
#include <string_view>

#include "vt/ui/palette.h"

namespace vt::app {

// `points` of space before the next widget, on top of the theme's gap between
// neighbouring widgets (no widget of its own, so no second gap).
void add_space(float points);

// A turning arc `size` points across in `color`.
void spinner(float size, ui::Rgba color);

// A text field `width` points wide (0: the rest of the line) on `text`; the
// hint shows while it is empty. `id` is the field's ImGui id ("##..."), which
// the recorder keeps. True when the text changed.
bool text_field(std::string_view id, std::string_view hint, std::string& text, float width, bool masked = false);

}  // namespace vt::app
