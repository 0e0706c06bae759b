#pragma once
// The vector computer icon of the cards, the welcome state and the
// discovered rows.
#include <cstdint>

#include <imgui.h>

#include "vt/ui/palette.h"

namespace vt::app {

enum class ComputerIcon : uint8_t { Desktop = 0, Laptop = 1, Pc = 2 };

// Draws the icon fitted into the rectangle (centred; the screen 1.6 times as
// wide as high). Allocates no space and reacts to nothing.
void paint_computer_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, ComputerIcon icon, ui::Rgba color);
// The icon's line width for a rectangle `height` points high.
float computer_icon_stroke(float height);

}  // namespace vt::app
