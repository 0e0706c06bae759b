// The window's content with no session: the library area. The library window
// with its cards, menus and sheets replaces `draw_library_area`; until then
// it shows the saved computers plainly, what discovery found, and the
// library's last error.
#include <cmath>

#include <imgui.h>

#include "app/app.h"
#include "app/frame_engine.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void draw_library_area(App& app) {
  LibraryView& view = app.library_view;
  const float s = ui::theme_scale();
  ui::label(common_text(app.language, CommonText::Computers), ui::palette::kText, ui::TextStyle::Heading);
  if (view.last_error) ui::wrapped_label(*view.last_error, ui::palette::kError);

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
  const store::DirectorySnapshot found = discovery_snapshot(view.discovery);
  if (!found.selka_services.empty() || !found.vnc_services.empty() || !found.scan_hits.empty()) {
    ImGui::Dummy(ImVec2(0, 8.0f * s));
    ui::caption_label(tr(app.language, UiText::LocalNetwork));
    for (const auto* services : {&found.selka_services, &found.vnc_services}) {
      for (const auto& [name, service] : *services) {
        if (services == &found.vnc_services && found.selka_services.contains(name)) continue;
        ui::body_label(name);
      }
    }
    for (const auto& [address, hit] : found.scan_hits) {
      ui::body_label(hit.host_name.value_or(found.default_vnc_name));
    }
  }
  ImGui::EndChild();
}

}  // namespace

void App::update() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f * ui::theme_scale(), 24.0f * ui::theme_scale()));
  ImGui::Begin("##root", nullptr, kRootFlags);
  ImGui::PopStyleVar(3);
  // The session views draw here once they exist; until then the engine runs
  // the session's events, timers, reconnects and fall-back without a view.
  const bool draw_view = app_frame_engine(*this, Clock::now());
  if (sessions && sessions->host()) {
    if (draw_view) sessions->host_frame_after_view(std::nullopt);
  } else if (sessions && sessions->vnc()) {
    sessions->vnc_frame_after_view(std::nullopt);
  } else {
    draw_library_area(*this);
  }
  ImGui::End();
}

}  // namespace vt::app
