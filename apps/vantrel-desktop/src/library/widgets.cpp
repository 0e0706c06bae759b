/*
 * Adds small ImGui helpers for the library window: scaled vertical space, an animated spinner and
 * text fields. The spinner and the fields register their rectangles with the UI recorder. All
 * sizes are given in points and multiplied by the theme scale.
 */
#include "library/widgets.h"

#include <cmath>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "shell/window_shell.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"

namespace vt::app {

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points * ui::theme_scale()); }

// The widget reserves a box `size` points wide and one text line high, and the arc is centred
// vertically in it. At scale 1.5 a 14-point spinner is 21 pixels across with a radius of 9.5,
// which keeps the 1.5-point stroke inside the box.
void spinner(float size, ui::Rgba color) {
  const float s = ui::theme_scale();
  const float d = size * s;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 line_pos = ImVec2(pos.x, pos.y + std::floor((ImGui::GetTextLineHeight() - d) * 0.5f));
  ImGui::Dummy(ImVec2(d, ImGui::GetTextLineHeight()));
  ui::record_widget(ui::WidgetKind::Other, "##spinner", line_pos, ImVec2(line_pos.x + d, line_pos.y + d),
                    ui::place_enabled());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(line_pos.x + d * 0.5f, line_pos.y + d * 0.5f);
  const float r = d * 0.5f - 1.0f * s;
  // The start angle advances 6 radians per second. The arc spans 4.5 radians and is drawn with 24
  // segments.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  dl->PathArcTo(c, r, start, start + 4.5f, 24);
  dl->PathStroke(ui::straight_u32(color), 0, 1.5f * s);
  // It turns while shown, also when nothing else happens.
  request_frame_within(std::chrono::milliseconds(100));
}

bool text_field(std::string_view id, std::string_view hint, std::string& text, float width, bool masked) {
  const std::string label(id);
  const std::string hint_text(hint);
  // -1 tells ImGui to stretch the field to the remaining width; a positive width is scaled like
  // every other size here.
  ImGui::SetNextItemWidth(width > 0 ? width * ui::theme_scale() : -1.0f);
  const ImGuiInputTextFlags flags = masked ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None;
  const bool changed = ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), &text, flags);
  ui::record_last_item(ui::WidgetKind::Field, label);
  return changed;
}

}  // namespace vt::app
