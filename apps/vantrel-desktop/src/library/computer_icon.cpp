#include "library/computer_icon.h"

#include <algorithm>
#include <cmath>

#include "vt/ui/theme.h"

namespace vt::app {

void paint_computer_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, ComputerIcon icon, ui::Rgba color) {
  const float w = std::max(0.0f, max.x - min.x);
  const float h = std::max(0.0f, max.y - min.y);
  // a 4:3 box centred in the rectangle
  const float bw = std::min(w, h * 4.0f / 3.0f);
  const float bh = bw * 0.75f;
  const ImVec2 o(min.x + (w - bw) * 0.5f, min.y + (h - bh) * 0.5f);
  const ImU32 col = ui::straight_u32(color);
  const float line = std::max(1.0f, bw / 24.0f);
  auto at = [&](float x, float y) { return ImVec2(o.x + x * bw, o.y + y * bh); };

  if (icon == ComputerIcon::Laptop) {
    // an open lid over a wider base
    painter->AddRect(at(0.16f, 0.10f), at(0.84f, 0.74f), col, bw * 0.04f, 0, line);
    painter->AddRectFilled(at(0.02f, 0.80f), at(0.98f, 0.90f), col, bw * 0.03f);
    return;
  }
  // a monitor on a stand
  painter->AddRect(at(0.06f, 0.04f), at(0.94f, 0.70f), col, bw * 0.04f, 0, line);
  painter->AddRectFilled(at(0.45f, 0.70f), at(0.55f, 0.86f), col);
  painter->AddRectFilled(at(0.30f, 0.86f), at(0.70f, 0.94f), col, bw * 0.02f);
  if (icon == ComputerIcon::Pc) {
    ImFont* f = ui::font(ui::TextStyle::Small);
    const float size = std::max(6.0f, bh * 0.30f);
    const ImVec2 ts = f->CalcTextSizeA(size, 1e9f, 0.0f, "PC");
    const ImVec2 centre = at(0.5f, 0.37f);
    painter->AddText(f, size, ImVec2(std::floor(centre.x - ts.x * 0.5f), std::floor(centre.y - ts.y * 0.5f)), col,
                     "PC");
  }
}

}  // namespace vt::app
