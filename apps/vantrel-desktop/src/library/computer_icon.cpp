/*
 * Draws the computer icon with draw-list strokes, fitted and centred in the given box and scaled
 * by the theme scale. Every kind gets a rounded screen rectangle; Laptop adds a wide base line
 * under it, while Desktop and Pc add a stand and a foot, and Pc also centres the text "PC" on the
 * screen.
 */
#include "library/computer_icon.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "vt/ui/theme.h"

namespace vt::app {

// Unscaled height 28 gives 1.0, raised to 1.2; 56 gives 2.0; 84 and more stop at 2.5.
float computer_icon_stroke(float height) { return std::clamp(height / 28.0f, 1.2f, 2.5f); }

void paint_computer_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, ComputerIcon icon, ui::Rgba color) {
  const float s = ui::theme_scale();
  const float W = max.x - min.x, H = max.y - min.y;
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  // The body is at most 1.5 times the box height wide and 1.6 times wider than high: a 36×28 box
  // gives w 36 and h 22.5.
  const float w = std::min(W, 1.5f * H);
  const float h = w / 1.6f;
  const float stroke = computer_icon_stroke(H / s) * s;
  const ImU32 col = ui::straight_u32(color);
  const float r = 4.0f * s;
  if (icon == ComputerIcon::Laptop) {
    const float sw = 0.78f * w, sh = 0.7f * h, scy = cy - 0.12f * h;
    const float b = scy + sh * 0.5f;
    dl->AddRect(ImVec2(cx - sw * 0.5f, scy - sh * 0.5f), ImVec2(cx + sw * 0.5f, b), col, r, 0, stroke);
    dl->AddLine(ImVec2(cx - 0.5f * w, b + 0.06f * h), ImVec2(cx + 0.5f * w, b + 0.06f * h), col, stroke);
    return;
  }
  const float sw = 0.86f * w, sh = 0.66f * h, scy = cy - 0.15f * h;
  const float b = scy + sh * 0.5f;
  dl->AddRect(ImVec2(cx - sw * 0.5f, scy - sh * 0.5f), ImVec2(cx + sw * 0.5f, b), col, r, 0, stroke);
  dl->AddLine(ImVec2(cx, b), ImVec2(cx, b + 0.18f * h), col, stroke);
  dl->AddLine(ImVec2(cx - 0.16f * w, b + 0.18f * h), ImVec2(cx + 0.16f * w, b + 0.18f * h), col, stroke);
  if (icon == ComputerIcon::Pc) {
    ImFont* f = ui::font(ui::TextStyle::Title);
    const float size = 0.38f * sh;
    const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0.0f, "PC");
    dl->AddText(f, size, ImVec2(std::round(cx - ts.x * 0.5f), std::round(scy - ts.y * 0.5f)), col, "PC");
  }
}

}  // namespace vt::app
