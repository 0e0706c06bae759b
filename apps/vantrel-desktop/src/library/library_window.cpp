// The library window: the title row with search, "•••" and "Add Computer",
// the error line, the saved computers as a grid of cards (or the welcome
// frame), then the discovered and tailnet sections.
#include "library/library_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <imgui.h>

#include "library/computer_card.h"
#include "library/discovered_sections.h"
#include "library/sheets.h"
#include "library/tailscale_sheet.h"
#include "library/widgets.h"
#include "vt/base/clock.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {

// Runs on every frame. Whichever store reports a failed save replaces the error line, the secrets
// store last, so its text wins when both fail in the same frame; with nothing new, the previous
// error stays shown.
void show_failed_saves(LibraryView& view) {
  if (auto text = store::take_failed_save(view.library)) view.last_error = std::move(text);
  // Without a secrets store, only the library's failures can be shown.
  if (!view.secrets) return;
  if (auto text = view.secrets->lock()->take_failed_save()) view.last_error = std::move(text);
}

namespace {

// Unscaled points; the room check in the header multiplies this by the theme scale.
constexpr float kSearchWidth = 220.0f;
// The page is a fixed window without chrome that covers the viewport and writes nothing to the
// ImGui settings file.
constexpr ImGuiWindowFlags kPageFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoSavedSettings;

// A blank computer with no password and is_new set, so the editor opens titled as new, with the
// advanced settings folded away.
void open_new_computer(LibraryView& view) {
  view.editor = new_computer_editor(store::new_computer("", ""), "", true);
}

// The "•••" menu.
void library_menu_ui(LibraryView& view, Language language) {
  if (ui::menu_item("Tailscale\u2026").clicked) open_tailscale_sheet(view);
  if (ui::menu_item(fmt::format("{}\u2026", common_text(language, CommonText::PairedDevices))).clicked) {
    open_paired_devices_sheet(view);
  }
  if (ui::menu_item(tr(language, UiText::Refresh)).clicked) {
    // In demo mode Refresh starts no scan or tailnet query, but it still closes the menu.
    if (!view.demo) {
      if (view.discovery.service) view.discovery.service->start_subnet_scan();
      if (view.tailscale) discovery::tailscale_refresh(view.tailscale, view.repaint);
    }
    ImGui::CloseCurrentPopup();
  }
  // The setting counts as on only when stored as exactly "1"; a missing key or any other value
  // shows the box unticked.
  const auto setting = view.library.settings.find(std::string(store::kSettingReconnectLast));
  bool reconnect = setting != view.library.settings.end() && setting->second == "1";
  // Turning it off writes no value rather than "0".
  if (ui::checkbox(tr(language, UiText::ReconnectAtLaunch), reconnect).clicked) {
    // A failed write is not reported: the setting holds for this run.
    (void)view.library.set_setting(store::kSettingReconnectLast,
                                   reconnect ? std::optional<std::string_view>("1") : std::nullopt);
  }
}

// The controls at the right of the title row, placed from the right edge;
// the search field moves to a row of its own when the title row is too
// narrow for it. Returns whether the search field still has to be drawn.
bool library_header_ui(LibraryView& view, Language language, float title_right) {
  // Worked layout at scale 1: with the row's right edge at 1000, a 120-wide Add button, a 40-wide
  // menu button and spacing of 8, Add starts at 880 and the menu at 832. With the title ending at
  // 120 the room is 832 - 8 - 120 - 8 = 696, so the 220-wide search field goes at 604.
  const float s = ui::theme_scale();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorScreenPos().y;
  const std::string_view add = common_text(language, CommonText::AddComputer);
  const ImVec2 add_size = ui::button_size(add, true);
  const std::string more = "\u2022\u2022\u2022##library-menu";
  const ImVec2 more_size = ui::button_size(more, false);
  const float row_top = top;
  float x = right - add_size.x;
  ImGui::SetCursorScreenPos(ImVec2(x, row_top));
  if (ui::primary_button(add).clicked) open_new_computer(view);
  x -= gap + more_size.x;
  ImGui::SetCursorScreenPos(ImVec2(x, row_top));
  // The popup is opened by id here and drawn just below under the same id; the position and style
  // pushes must come before BeginPopup to apply to it.
  if (ui::secondary_button(more).clicked) ImGui::OpenPopup("##library-menu-popup");
  // The menu hangs below the button, its right edge on the button's.
  ImGui::SetNextWindowPos(ImVec2(x + more_size.x, row_top + more_size.y + 4.0f * s), ImGuiCond_Always,
                          ImVec2(1.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f * s, 8.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f * s, 4.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10.0f * s);
  if (ImGui::BeginPopup("##library-menu-popup")) {
    library_menu_ui(view, language);
    ImGui::EndPopup();
  }
  // Pops the three style pushes whether or not the popup was open, keeping the style stack
  // balanced.
  ImGui::PopStyleVar(3);
  // With no saved computers there is nothing to search, so no field is drawn on either row.
  if (view.library.computers.empty()) return false;
  const float room = x - gap - title_right - gap;
  const float search_w = kSearchWidth * s;
  // There is not enough room between the title and the buttons, so the caller draws the field on
  // its own row.
  if (room < search_w) return true;
  // Centres the one-frame-tall field vertically against the taller Add button.
  ImGui::SetCursorScreenPos(ImVec2(x - gap - search_w, row_top + (add_size.y - ImGui::GetFrameHeight()) * 0.5f));
  ui::text_field("search", view.search, tr(language, UiText::SearchComputers), kSearchWidth);
  return false;
}

// The title row; returns whether the search field goes on a row below.
bool library_title_ui(LibraryView& view, Language language) {
  const float s = ui::theme_scale();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The row is at least 34 scaled points tall, even when the frame height is smaller.
  const float height = std::max(ImGui::GetFrameHeight(), 34.0f * s);
  ImFont* heading = ui::font(ui::TextStyle::Heading);
  const ImVec2 title_size = heading->CalcTextSizeA(heading->FontSize, FLT_MAX, 0.0f, "Vantrel");
  // Centres the heading vertically; flooring keeps the text on whole pixels.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + std::floor((height - title_size.y) * 0.5f)));
  ui::label(common_text(language, CommonText::AppName), ui::palette::kText, ui::TextStyle::Heading);
  // The header controls are placed absolutely from the row's top. The cursor then goes back to
  // start so the Dummy claims the whole row height and the next item begins below it.
  ImGui::SetCursorScreenPos(start);
  const bool search_below = library_header_ui(view, language, start.x + title_size.x);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, height));
  return search_below;
}

// The content of the welcome frame, each item centred.
void welcome_ui(LibraryView& view, Language language, float inner) {
  const float s = ui::theme_scale();
  const float left = ImGui::GetCursorScreenPos().x;
  // Moves only the x position, so the next item of width w sits centred in inner; an item wider
  // than inner is left-aligned rather than pushed off to the left.
  auto centred = [&](float w) {
    ImGui::SetCursorScreenPos(ImVec2(left + std::max(0.0f, (inner - w) * 0.5f), ImGui::GetCursorScreenPos().y));
  };
  add_space(10);
  centred(120.0f * s);
  const ImVec2 icon_min = ImGui::GetCursorScreenPos();
  // The Dummy reserves the icon's room in the layout; the icon is then painted into that
  // rectangle.
  ImGui::Dummy(ImVec2(120.0f * s, 76.0f * s));
  paint_computer_icon(ImGui::GetWindowDrawList(), icon_min, ImVec2(icon_min.x + 120.0f * s, icon_min.y + 76.0f * s),
                      ComputerIcon::Desktop, ui::palette::kText);
  add_space(6);
  const std::string_view title = tr(language, UiText::WelcomeTitle);
  // The title is measured with the Title font pushed, so the centring matches the size ui::label
  // draws it at.
  ImGui::PushFont(ui::font(ui::TextStyle::Title));
  centred(ImGui::CalcTextSize(title.data(), title.data() + title.size()).x);
  ImGui::PopFont();
  ui::label(title, ui::palette::kText, ui::TextStyle::Title);
  // The body wraps inside the frame, each line centred.
  const std::string_view body = tr(language, UiText::WelcomeBody);
  ImFont* body_font = ui::font(ui::TextStyle::Body);
  // Lines wrap at the frame's inner width, but never wider than 520 scaled points.
  const float wrap = std::min(inner, 520.0f * s);
  for (const char* p = body.data(); p < body.data() + body.size();) {
    const char* end = body_font->CalcWordWrapPositionA(1.0f, p, body.data() + body.size(), wrap);
    // Forces progress of at least one byte when no break point past p is found, so the loop cannot
    // stall.
    if (end == p) ++end;
    std::string_view line(p, static_cast<std::size_t>(end - p));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // Trailing spaces are dropped before measuring, so the visible text is what gets centred.
    centred(ImGui::CalcTextSize(line.data(), line.data() + line.size()).x);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2.0f * s));
    ui::label(line, ui::palette::kWeakText);
    ImGui::PopStyleVar();
    p = end;
    while (p < body.data() + body.size() && *p == ' ') ++p;
  }
  add_space(6);
  const std::string add = fmt::format("{}##welcome", common_text(language, CommonText::AddComputer));
  centred(ui::button_size(add, true).x);
  if (ui::primary_button(add).clicked) open_new_computer(view);
  add_space(10);
}

void card_grid_ui(const std::vector<store::Computer>& matches, Language language, int64_t now,
                  std::optional<store::Computer>& chosen, LibraryView& view) {
  const float s = ui::theme_scale();
  // The column count and card width come from the unscaled available width.
  const CardGrid grid = card_grid(ImGui::GetContentRegionAvail().x / s);
  const std::size_t n = static_cast<std::size_t>(grid.columns);
  // Cards go in rows of n, with the last row holding the remainder: 7 matches in 3 columns give
  // rows of 3, 3 and 1.
  for (std::size_t first = 0; first < matches.size(); first += n) {
    const std::size_t count = std::min(n, matches.size() - first);
    // Rows outside the visible part of the page only take their room.
    const ImVec2 row_size(ImGui::GetContentRegionAvail().x, kCardHeight * s);
    // IsRectVisible tests the rectangle at the cursor. A skipped row still takes its height, so
    // the scroll range and the rows after it stay in place.
    if (!ImGui::IsRectVisible(row_size)) {
      ImGui::Dummy(row_size);
      add_space(8);
      continue;
    }
    // A click on a card sets chosen.
    computer_card_ui(grid.card_width, std::span(matches).subspan(first, count), language, now, chosen, view);
    add_space(8);
  }
}

void library_list_ui(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language) {
  const bool search_below = library_title_ui(view, language);
  if (search_below) ui::text_field("search", view.search, tr(language, UiText::SearchComputers));
  show_failed_saves(view);
  if (view.last_error) ui::wrapped_label(*view.last_error, ui::palette::kError);
  add_space(8);
  if (tailscale_off_banner_shown(view)) {
    tailscale_off_banner_ui(view, language);
    add_space(8);
  }
  const int64_t now = base::unix_seconds();
  std::vector<store::Computer> matches;
  // The matches are copied out of the library because the cards and sections receive view and may
  // change view.library during this frame, which could invalidate pointers into it.
  for (const store::Computer* c : view.library.search_computers(view.search)) matches.push_back(*c);
  std::optional<store::Computer> chosen;
  // An empty library shows the welcome frame whatever the search text; a non-empty library with no
  // matches shows the no-results line.
  if (view.library.computers.empty()) {
    ui::framed_group(ImVec2(16, 16), [&](float inner) { welcome_ui(view, language, inner); });
  } else if (matches.empty()) {
    ui::label(tr(language, UiText::NoResults), ui::palette::kWeakText);
  } else {
    ui::caption_label(common_text(language, CommonText::Computers));
    card_grid_ui(matches, language, now, chosen, view);
  }
  std::optional<store::Computer> found;
  // A pick from the discovered or tailnet sections overrides a card pick made in the same frame.
  discovered_sections(found, view, language);
  if (found) chosen = std::move(found);
  // Written on every frame, so pending_connect is empty on frames where nothing was chosen.
  pending_connect = std::move(chosen);
}

}  // namespace

void library_panel_ui(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language) {
  const float s = ui::theme_scale();
  // The page fills the main viewport.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f * s, 22.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##library", nullptr, kPageFlags);
  // These style values only need to hold when the window begins, so they are popped right after
  // Begin, before the content is drawn.
  ImGui::PopStyleVar(3);
  library_list_ui(pending_connect, view, language);
  ImGui::End();
}

}  // namespace vt::app
