// The library window: the saved computers plainly, the discovered sections
// and the library's last error.
#include "library/library_window.h"

#include <cmath>

#include <imgui.h>

#include "library/discovered_sections.h"
#include "library/tailscale_sheet.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {

void library_panel_ui(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language) {
  const float s = ui::theme_scale();
  ui::label(common_text(language, CommonText::Computers), ui::palette::kText, ui::TextStyle::Heading);
  if (view.last_error) ui::wrapped_label(*view.last_error, ui::palette::kError);
  tailscale_off_banner_ui(view, language);

  ImGui::BeginChild("##computers", ImVec2(0, 0), false);
  ImFont* body = ui::font(ui::TextStyle::Body);
  ImFont* small = ui::font(ui::TextStyle::Small);
  for (const store::Computer& c : view.library.computers) {
    ImGui::PushID(c.id.c_str());
    // dot centred on the name's line; the address on the name's baseline
    const ImVec2 row = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(row.x, row.y + std::floor((body->FontSize - 10.0f * s) * 0.5f)));
    ui::status_dot(ui::Dot::Off);
    ImGui::SetCursorPos(ImVec2(row.x + 20.0f * s, row.y));
    ui::body_label(c.name);
    ImGui::SameLine(0.0f, 10.0f * s);
    ImGui::SetCursorPosY(row.y + std::floor(body->Ascent - small->Ascent));
    ui::label(c.host, ui::palette::kWeakText, ui::TextStyle::Small);
    ImGui::SetCursorPos(ImVec2(row.x, row.y + body->FontSize + 12.0f * s));
    ImGui::PopID();
  }
  discovered_sections(pending_connect, view, language);
  ImGui::EndChild();
}

void library_sheets(LibraryView& view, Language language, const std::shared_ptr<store::DesktopStore>&) {
  if (view.tailscale_sheet &&
      show_tailscale_sheet(language, *view.tailscale_sheet, view.tailscale, view.secrets, view.repaint)) {
    view.tailscale_sheet.reset();
  }
}

}  // namespace vt::app
