/*
 * Builds the Session popup from a per-frame SessionMenuState and reports the entry the user picked
 * as a SessionAction. show_session_menu_button draws the toolbar button, opens the popup on a
 * click and runs session_menu_ui inside it, which hides entries the host's feature bits do not
 * offer and nests the displays and shortcuts submenus. Each entry helper builds a "text##id" label
 * and records the item with the ui recorder right after drawing it. All choices go through choose
 * into one optional owned by show_session_menu_button, so when several entries fire in a frame the
 * last one drawn wins. The shortcut tables are function-local statics built on first use and
 * handed out as spans into them.
 */
#include "views/session_menu.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "input/key_mapping.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// Keysyms of the shortcut tables.
using keys::kKeysymAltL;
using keys::kKeysymControlL;
using keys::kKeysymShiftL;
using keys::kKeysymSuperL;
// Keysyms of the non-modifier keys the tables use; the modifier keysyms come from keys::.
constexpr uint32_t kTab = 0xFF09;
constexpr uint32_t kEscape = 0xFF1B;
constexpr uint32_t kLeft = 0xFF51;
constexpr uint32_t kUp = 0xFF52;
constexpr uint32_t kRight = 0xFF53;
constexpr uint32_t kDown = 0xFF54;
constexpr uint32_t kF4 = 0xFFC1;
constexpr uint32_t kF11 = 0xFFC8;
constexpr uint32_t kDelete = 0xFFFF;

// Minimum popup width in points, multiplied by the theme scale where it is used.
constexpr float kMenuMinWidth = 240.0f;
// OpenPopup and BeginPopup in show_session_menu_button must use this same id.
constexpr const char* kPopupId = "session-menu";

// "text##id": the menu's texts repeat between languages and tables, the ids
// keep ImGui's state apart.
std::string item_label(std::string_view text, std::string_view id) {
  // For example item_label("Sound", "sound") gives "Sound##sound": ImGui shows only the part
  // before "##" but hashes the whole string, so entries with equal text and different ids keep
  // separate state.
  return fmt::format("{}##{}", text, id);
}

// A menu entry that acts when clicked; the toolkit closes the menu (and
// every menu it opened from) on the click.
bool menu_button(std::string_view text, std::string_view id) {
  const std::string label = item_label(text, id);
  // Recorded right after MenuItem, while this entry is still ImGui's last item.
  const bool clicked = ImGui::MenuItem(label.c_str());
  ui::record_last_item(ui::WidgetKind::Button, label);
  return clicked;
}

// A radio entry; marked when `selected`.
bool menu_radio(std::string_view text, std::string_view id, bool selected) {
  const std::string label = item_label(text, id);
  // MenuItem returns only the click, not a change of selection, so clicking the display that is
  // already current still reports it.
  const bool clicked = ImGui::MenuItem(label.c_str(), nullptr, selected);
  ui::record_last_item(ui::WidgetKind::Button, label);
  return clicked;
}

// A checkbox showing `value` (a copy: the session applies the change); the
// new value when toggled. The menu stays open.
std::optional<bool> menu_checkbox(std::string_view text, std::string_view id, bool value) {
  const std::string label = item_label(text, id);
  bool shown = value;
  // ImGui::Checkbox flips `shown` only in the frame of the click, so the result is the flipped
  // value then: value false gives true.
  const bool toggled = ImGui::Checkbox(label.c_str(), &shown);
  ui::record_last_item(ui::WidgetKind::Other, label);
  return toggled ? std::optional<bool>(shown) : std::nullopt;
}

// A submenu; `body` runs while it is open. The entry is recorded by its
// place (the submenu's own window follows it once open).
template <typename Body>
void submenu(std::string_view text, std::string_view id, Body&& body) {
  const std::string label = item_label(text, id);
  // The entry's rectangle is taken before BeginMenu moves the cursor: one text line high and the
  // available width, at least 1 point so it is never empty.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f), min.y + ImGui::GetTextLineHeight());
  // Queried before BeginMenu, while the cursor still sits in the parent menu.
  const bool enabled = ui::place_enabled();
  const bool open = ImGui::BeginMenu(label.c_str());
  ui::record_widget(ui::WidgetKind::Button, label, min, max, enabled);
  // EndMenu may only follow a BeginMenu that returned true, so a closed submenu returns here.
  if (!open) return;
  // Raised so the open submenu draws above the frame's other windows.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  body();
  ImGui::EndMenu();
}

// Stores the chosen action. Kept out of line: g++ 12 otherwise warns about
// the vector of an alternative the variant does not hold.
[[gnu::noinline]] void choose(std::optional<SessionAction>& result, SessionAction action) {
  result = std::move(action);
}

// One table row: the modifiers held with `key`, and the label naming the row in the menu.
Shortcut entry(std::vector<uint32_t> modifiers, uint32_t key, UiText label) {
  return Shortcut{std::move(modifiers), key, label};
}

}  // namespace

void hover_text(std::string_view text) {
  // Draws nothing unless the item drawn just before is hovered, so call it right after the item it
  // describes.
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ui::label(text, ui::palette::kText);
  ImGui::EndTooltip();
}

std::span<const Shortcut> mac_shortcuts() {
  // Built once on the first call; the returned span points into this static array, so it stays
  // valid for the rest of the run. The row index becomes the entry's id in shortcuts_menu_ui.
  static const std::array<Shortcut, 12> table{
      entry({kKeysymSuperL}, kTab, UiText::SwitchApps),
      entry({kKeysymControlL}, kUp, UiText::MissionControl),
      entry({kKeysymControlL}, kDown, UiText::AppWindows),
      entry({kKeysymControlL}, kLeft, UiText::MoveLeftSpace),
      entry({kKeysymControlL}, kRight, UiText::MoveRightSpace),
      entry({kKeysymSuperL}, 0x0020, UiText::Spotlight),
      entry({}, kF11, UiText::ShowDesktop),
      entry({kKeysymSuperL}, 0x0060, UiText::SwitchWindows),
      entry({kKeysymSuperL}, 0x0068, UiText::HideApp),
      entry({kKeysymSuperL, kKeysymShiftL}, 0x0035, UiText::Screenshot),
      entry({kKeysymSuperL, kKeysymAltL}, kEscape, UiText::ForceQuit),
      entry({kKeysymSuperL, kKeysymControlL}, 0x0071, UiText::LockScreen),
  };
  return table;
}

std::span<const Shortcut> pc_shortcuts() {
  // An empty modifier list means the key alone, as in the StartMenu row, whose key is itself the
  // Super keysym.
  static const std::array<Shortcut, 12> table{
      entry({kKeysymAltL}, kTab, UiText::SwitchApps),
      entry({}, kKeysymSuperL, UiText::StartMenu),
      entry({kKeysymSuperL}, kTab, UiText::TaskView),
      entry({kKeysymSuperL}, 0x0073, UiText::SearchShortcut),
      entry({kKeysymSuperL}, 0x0064, UiText::ShowDesktop),
      entry({kKeysymSuperL}, 0x0065, UiText::FileExplorer),
      entry({kKeysymSuperL}, kLeft, UiText::SnapWindowLeft),
      entry({kKeysymSuperL}, kRight, UiText::SnapWindowRight),
      entry({kKeysymAltL}, kF4, UiText::CloseWindow),
      entry({kKeysymSuperL, kKeysymShiftL}, 0x0073, UiText::Screenshot),
      entry({kKeysymControlL, kKeysymShiftL}, kEscape, UiText::TaskManager),
      entry({kKeysymSuperL}, 0x006C, UiText::LockScreen),
  };
  return table;
}

const Shortcut& ctrl_alt_delete_shortcut() {
  // Kept out of both tables; shortcuts_menu_ui adds it for VNC sessions only.
  static const Shortcut shortcut = entry({kKeysymControlL, kKeysymAltL}, kDelete, UiText::CtrlAltDelete);
  return shortcut;
}

std::vector<proto::DisplayEntry> offered_displays(const SessionMenuState& state) {
  // With the feature bit set, the host's list is returned as it is, special ids included.
  if ((state.features & kFeatureSpecialDisplays) != 0) return state.displays;
  std::vector<proto::DisplayEntry> out;
  for (const auto& d : state.displays) {
    // Otherwise special ids are dropped and the host's order is kept.
    if (!proto::is_special_display(d.id)) out.push_back(d);
  }
  return out;
}

std::string display_item_label(const proto::DisplayEntry& display) {
  // Either dimension 0 leaves the size out; a display "Main" of 2560×1440 gives "Main
  // (2560×1440)".
  if (display.width == 0 || display.height == 0) return display.name;
  return fmt::format("{} ({}×{})", display.name, display.width, display.height);
}

void displays_menu_ui(std::span<const proto::DisplayEntry> offered, const SessionMenuState& state,
                      std::optional<SessionAction>& result) {
  for (const auto& d : offered) {
    // The id is built from the display id, so it stays the same however the list is filtered; the
    // radio mark follows state.current_display.
    if (menu_radio(display_item_label(d), fmt::format("display-{}", d.id), d.id == state.current_display)) {
      choose(result, SessionAction{SessionAction::SelectDisplay{d.id}});
    }
  }
}

void shortcuts_menu_ui(std::span<const Shortcut> table, Language language, std::optional<SessionAction>& result,
                       const SessionMenuState& state) {
  // Ids come from the row index, so translated labels never clash; both tables reuse the same ids,
  // and only one table is drawn at a time.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (menu_button(tr(language, table[i].label), fmt::format("shortcut-{}", i))) {
      // The whole Shortcut row, modifiers included, is copied into the action.
      choose(result, SessionAction{SessionAction::ShortcutKeys{table[i]}});
    }
  }
  // Ctrl-Alt-Delete is listed only in VNC sessions.
  if (!state.vnc_session) return;
  ImGui::Separator();
  const Shortcut& cad = ctrl_alt_delete_shortcut();
  if (menu_button(tr(language, cad.label), "shortcut-cad")) {
    choose(result, SessionAction{SessionAction::ShortcutKeys{cad}});
  }
}

void session_menu_ui(Language language, const SessionMenuState& state, std::optional<SessionAction>& result) {
  // Host-only entries; a VNC session's menu starts at the clipboard checkbox.
  if (!state.vnc_session) {
    const auto offered = offered_displays(state);
    // With zero or one offered display there is nothing to choose, so the submenu is left out.
    if (offered.size() >= 2) {
      submenu(common_text(language, CommonText::Displays), "displays",
              [&] { displays_menu_ui(offered, state, result); });
    }
    // The && short-circuits: the button is drawn only when the host offers fitting.
    if ((state.features & kFeatureFitFrontWindow) != 0 &&
        menu_button(tr(language, UiText::FitFrontWindow), "fit-front-window")) {
      choose(result, SessionAction{SessionAction::FitFrontWindow{}});
    }
    if ((state.features & kFeaturePrivacyMode) != 0) {
      const auto on = menu_checkbox(tr(language, UiText::PrivacyMode), "privacy", state.privacy);
      // Right after the checkbox, so the tooltip belongs to it.
      hover_text(tr(language, UiText::PrivacyModeHelp));
      if (on) choose(result, SessionAction{SessionAction::PrivacyMode{*on}});
    }
    if ((state.features & kFeatureSound) != 0) {
      if (auto on = menu_checkbox(common_text(language, CommonText::Sound), "sound", state.sound)) {
        choose(result, SessionAction{SessionAction::Sound{*on}});
      }
    }
    ImGui::Separator();
  }
  // Shown in both kinds of session.
  if (auto on = menu_checkbox(tr(language, UiText::SyncClipboard), "sync-clipboard", state.sync_clipboard)) {
    choose(result, SessionAction{SessionAction::SyncClipboard{*on}});
  }
  if (menu_button(tr(language, UiText::PastePcClipboard), "paste-pc-clipboard")) {
    choose(result, SessionAction{SessionAction::PastePcClipboard{}});
  }
  ImGui::Separator();
  // state.is_pc picks both the title and the table, so the two always match.
  const UiText title = state.is_pc ? UiText::PcShortcuts : UiText::MacShortcuts;
  submenu(tr(language, title), "shortcuts", [&] {
    shortcuts_menu_ui(state.is_pc ? pc_shortcuts() : mac_shortcuts(), language, result, state);
  });
  if (auto on = menu_checkbox(tr(language, UiText::ShowStatistics), "statistics", state.statistics)) {
    choose(result, SessionAction{SessionAction::ShowStatistics{*on}});
  }
}

std::optional<SessionAction> show_session_menu_button(Language language, const SessionMenuState& state) {
  const std::string label = item_label(tr(language, UiText::SessionMenu), "session-menu");
  const bool clicked = ImGui::Button(label.c_str());
  ui::record_last_item(ui::WidgetKind::Button, label);
  // Read before the popup is drawn, while the button is still the last item.
  const ImVec2 button_max = ImGui::GetItemRectMax();
  // OpenPopup only marks the popup open; BeginPopup below draws it in this same frame.
  if (clicked) ImGui::OpenPopup(kPopupId);

  std::optional<SessionAction> result;
  // Below the button, its right edge on the button's: the button sits at the
  // window's right, so the menu opens inward.
  ImGui::SetNextWindowPos(ImVec2(button_max.x, button_max.y + 4.0f * ui::theme_scale()), ImGuiCond_Always,
                          ImVec2(1.0f, 0.0f));
  // Only a minimum width is set; the height and the maximum width follow the contents.
  ImGui::SetNextWindowSizeConstraints(ImVec2(kMenuMinWidth * ui::theme_scale(), 0.0f), ImVec2(FLT_MAX, FLT_MAX));
  // False while the popup is closed, which leaves result empty.
  if (ImGui::BeginPopup(kPopupId)) {
    // Above the overlays that appear while it is open (the statistics box).
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Menu-sized checkboxes: the theme's frame padding makes touch-sized ones.
    const float s = ui::theme_scale();
    // Pushed inside the popup so it affects only the menu's items; popped before EndPopup.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3.0f * s, 2.0f * s));
    session_menu_ui(language, state, result);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
  }
  return result;
}

}  // namespace vt::app
