/*
 * Keeps at most one active recorder in a file-wide pointer, which every free recording function
 * checks first, so each call does nothing while no recorder exists. The lookups scan widgets in
 * the order they were recorded.
 */
#include "vt/ui/recorder.h"

#include <imgui_internal.h>

namespace vt::ui {
namespace {
Recorder* g_active = nullptr;
}

Recorder::Recorder() { g_active = this; }
Recorder::~Recorder() {
  // Only the active recorder clears the pointer, so destroying one that a newer recorder replaced
  // leaves the newer one listening.
  if (g_active == this) g_active = nullptr;
}

std::optional<RecordedWidget> Recorder::find(std::string_view text, std::optional<WidgetKind> kind) const {
  for (const auto& w : widgets_) {
    if (w.text == text && (!kind || w.kind == *kind)) return w;
  }
  return std::nullopt;
}

std::optional<RecordedWidget> Recorder::find_id(std::string_view id) const {
  for (const auto& w : widgets_) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

bool Recorder::shows_part(std::string_view part) const {
  for (const auto& w : widgets_) {
    if (w.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> Recorder::texts() const {
  std::vector<std::string> out;
  for (const auto& w : widgets_) {
    // Widgets without text, such as status dots, are left out.
    if (!w.text.empty()) out.push_back(w.text);
  }
  return out;
}

bool recording() { return g_active != nullptr; }

std::string_view visible_text(std::string_view label) {
  const auto cut = label.find("##");
  return cut == std::string_view::npos ? label : label.substr(0, cut);
}

void record_widget(WidgetKind kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled) {
  if (g_active == nullptr) return;
  g_active->add(RecordedWidget{kind, std::string(visible_text(label)), std::string(label), min, max, enabled});
}

void record_last_item(WidgetKind kind, std::string_view label) {
  if (g_active == nullptr) return;
  // Reached only while a recorder listens, so ImGui's item rectangle is not queried otherwise.
  record_widget(kind, label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), place_enabled());
}

bool place_enabled() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  // With no ImGui context, every place counts as enabled.
  return g == nullptr || (g->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
}

}  // namespace vt::ui
