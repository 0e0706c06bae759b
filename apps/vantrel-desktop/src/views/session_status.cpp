/*
 * Draws the left status area of a session toolbar row and the statistics overlay.
 * toolbar_status_ui measures the dot, name, status and badge, decides what fits before `right`,
 * then places each item with LeftToRight, which moves ImGui's cursor and advances by the item's
 * width plus the style's item gap. The statistics box reuses begin_overlay and end_overlay from
 * the session panels.
 */
#include "views/session_status.h"

#include <cmath>

#include <imgui.h>

#include "views/session_panels.h"
#include "vt/ui/palette.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// Lays the status items out left to right, each centred in the row's height.
class LeftToRight {
 public:
  // Starts at the row's left edge; the gap is read from the style once, at construction.
  explicit LeftToRight(const ToolbarRow& row) : row_(row), x_(row.left), gap_(ImGui::GetStyle().ItemSpacing.x) {}
  ImVec2 place(ImVec2 size) {
    // Floor keeps the centred top on a whole pixel: a row 40 high and an item 17 high give top +
    // 11.
    const ImVec2 at(x_, row_.top + std::floor((row_.height - size.y) * 0.5f));
    ImGui::SetCursorScreenPos(at);
    x_ += size.x + gap_;
    return at;
  }

 private:
  ToolbarRow row_;
  float x_;
  float gap_;
};

ImVec2 text_size(std::string_view text, ui::TextStyle style) {
  ImGui::PushFont(ui::font(style));
  // Measured with the style's font pushed, since CalcTextSize uses the current font.
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  return size;
}

// A pill placed by `layout`.
void pill(LeftToRight& layout, std::string_view text) {
  // The slot comes from ui::pill_size, so it matches what ui::pill then draws at the cursor.
  layout.place(ui::pill_size(text));
  ui::pill(text);
}

}  // namespace

void stats_lines_ui(std::span<const std::string> lines) {
  for (const auto& line : lines) ui::label(line, ui::palette::kText, ui::TextStyle::Monospace);
}

void stats_overlay(const char* id, float top, float right, std::span<const std::string> lines) {
  // Returns before any push or Begin, so no overlay window is created.
  if (lines.empty()) return;
  const float s = ui::theme_scale();
  // Pivot (1, 0) anchors the box's top-right corner.
  ImGui::SetNextWindowPos(ImVec2(right - 12.0f * s, top + 12.0f * s), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
  // Tighter spacing between lines; pushed before begin_overlay and popped after end_overlay so it
  // covers the whole box.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2.0f * s));
  if (begin_overlay(id, ImVec2(12.0f * s, 8.0f * s), 10.0f * s)) stats_lines_ui(lines);
  end_overlay();
  ImGui::PopStyleVar();
}

void toolbar_status_ui(const ToolbarRow& row, float right, const ToolbarStatus& status) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Items are clipped one gap before `right`; the max keeps the rectangle from inverting when
  // `right` lies left of row.left.
  ImGui::PushClipRect(ImVec2(row.left, row.top), ImVec2(std::max(row.left, right - gap), row.top + row.height), true);
  // What does not fit goes: first the badge, then the status; the name is
  // shortened last.
  const float s = ui::theme_scale();
  const float avail = right - gap - row.left;
  const float dot = 10.0f * s;
  const float status_w =
      status.plain_status ? text_size(status.status, ui::TextStyle::Body).x : ui::pill_size(status.status).x;
  const float name_w = text_size(status.name, ui::TextStyle::Body).x;
  const float base = dot + gap + name_w;
  // For example avail 300, dot 10, gap 8 and name 120 give base 138; a status 100 wide fits (246),
  // and a badge 60 wide would need 314, so it is dropped.
  const bool show_status = base + gap + status_w <= avail;
  const bool show_badge =
      status.badge && show_status && base + gap + status_w + gap + ui::pill_size(*status.badge).x <= avail;
  ImFont* body = ui::font(ui::TextStyle::Body);
  // The name may be shortened to the room after the dot and one gap, whether or not the status
  // shows.
  const std::string name = ui::elide(status.name, body, body->FontSize, avail - dot - gap);

  LeftToRight layout(row);
  layout.place(ImVec2(dot, dot));
  ui::status_dot(status.dot);
  layout.place(text_size(name, ui::TextStyle::Body));
  ui::label(name, ui::palette::kText);
  if (show_status && status.plain_status) {
    layout.place(text_size(status.status, ui::TextStyle::Body));
    ui::label(status.status, ui::palette::kWeakText);
  } else if (show_status) {
    pill(layout, status.status);
  }
  if (show_badge) pill(layout, *status.badge);
  ImGui::PopClipRect();
  // Cursor moved back and the whole row reserved, so the window's layout continues below it.
  ImGui::SetCursorScreenPos(ImVec2(row.left, row.top));
  ImGui::Dummy(ImVec2(row.right - row.left, row.height));
}

}  // namespace vt::app
