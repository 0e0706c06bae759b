/*
 * Draws the controls at the right of a session toolbar row and turns their clicks into one
 * SessionViewAction. toolbar_group adds Disconnect, full screen, the Session menu, the zoom
 * buttons and the full-screen hint from the right edge leftwards with RightToLeft, and returns
 * where the controls end so the status area can stop there. session_toolbar_ui maps the group's
 * click and menu choice to the action; a menu choice, set last, replaces a button click of the
 * same frame. The zoom buttons change the ViewTransform in place.
 */
#include "views/session_toolbar.h"

#include <cmath>
#include <string>

#include <imgui.h>

#include "views/session_menu.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// Which kit button was clicked; if both were, the full-screen button, checked later, wins.
enum class ToolbarClick : uint8_t { None, Disconnect, ToggleFullScreen };

struct GroupResult {
  ToolbarClick click = ToolbarClick::None;
  std::optional<SessionAction> menu;
  // Screen x of the leftmost placed control, or the row's right end when nothing was placed.
  float left = 0;
};

// Places items from the row's right end leftwards, each centred in the row's
// height, with the theme's item gap between them.
class RightToLeft {
 public:
  explicit RightToLeft(const ToolbarRow& row)
      : row_(row), x_(row.right), gap_(ImGui::GetStyle().ItemSpacing.x) {}

  // Moves the cursor to where an item of `size` goes next.
  void place(ImVec2 size) {
    // No gap before the first item, so the rightmost control ends at the row's right edge.
    if (placed_) x_ -= gap_;
    x_ -= size.x;
    placed_ = true;
    ImGui::SetCursorScreenPos(ImVec2(x_, row_.top + std::floor((row_.height - size.y) * 0.5f)));
  }
  float left() const { return x_; }

 private:
  ToolbarRow row_;
  float x_;
  float gap_;
  bool placed_ = false;
};

ImVec2 plain_button_size(std::string_view text) {
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // The text without its "##id" part plus frame padding on both sides: the size ImGui::Button
  // gives that label.
  return ImVec2(ts.x + 2 * pad.x, ts.y + 2 * pad.y);
}

// A plain toolkit button with a hover text.
bool plain_button(RightToLeft& layout, std::string_view text, std::string_view id, std::string_view hover) {
  layout.place(plain_button_size(text));
  const std::string label = std::string(text) + "##" + std::string(id);
  const bool clicked = ImGui::Button(label.c_str());
  ui::record_last_item(ui::WidgetKind::Button, label);
  hover_text(hover);
  return clicked;
}

bool kit_button(RightToLeft& layout, std::string_view text, std::string_view id) {
  const std::string label = std::string(text) + "##" + std::string(id);
  // ui::button_size gets the same label the button draws, so the slot fits it.
  layout.place(ui::button_size(label, false));
  return ui::secondary_button(label).clicked;
}

// The controls both toolbars share, in the order they are added (the first
// is the rightmost). `menu` is set when the menu is offered.
GroupResult toolbar_group(const ToolbarRow& row, const ToolbarFrame& frame, const SessionMenuState* menu,
                          std::optional<PictureSize> picture, ViewTransform& transform) {
  const Language lang = frame.language;
  GroupResult out;
  RightToLeft layout(row);

  if (kit_button(layout, common_text(lang, CommonText::Disconnect), "toolbar-disconnect")) {
    out.click = ToolbarClick::Disconnect;
  }
  const CommonText full = frame.full_screen ? CommonText::ExitFullScreen : CommonText::FullScreen;
  if (kit_button(layout, common_text(lang, full), "toolbar-full-screen")) out.click = ToolbarClick::ToggleFullScreen;

  if (menu != nullptr) {
    // Only reserves the slot: show_session_menu_button draws the button at the cursor, and its
    // popup lines up with that button's right edge.
    layout.place(plain_button_size(tr(lang, UiText::SessionMenu)));
    out.menu = show_session_menu_button(lang, *menu);
  }

  if (picture) {
    const ViewRect& area = frame.view_rect;
    // Both zoom buttons zoom about the centre of the picture area.
    const float px = (area.min_x + area.max_x) * 0.5f;
    const float py = (area.min_y + area.max_y) * 0.5f;
    if (plain_button(layout, "+", "zoom-in", tr(lang, UiText::ZoomIn))) {
      set_view_zoom(transform, area, picture->first, picture->second, px, py, kZoomInFactor);
    }
    if (plain_button(layout, "\u2212", "zoom-out", tr(lang, UiText::ZoomOut))) {
      set_view_zoom(transform, area, picture->first, picture->second, px, py, kZoomOutFactor);
    }
    // The 1:1 button appears only when zoomed in; it resets the zoom and centres the view.
    if (transform.zoom > 1.0f && plain_button(layout, "1:1", "zoom-fit", tr(lang, UiText::FitToWindow))) {
      transform.zoom = 1.0f;
      transform.centre_x = 0.5f;
      transform.centre_y = 0.5f;
    }
  }

  if (frame.full_screen) {
    const std::string_view hint = tr(lang, UiText::LeaveFullScreenHint);
    ImGui::PushFont(ui::font(ui::TextStyle::Small));
    const ImVec2 size = ImGui::CalcTextSize(hint.data(), hint.data() + hint.size());
    ImGui::PopFont();
    layout.place(size);
    ui::label(hint, ui::palette::kWeakText, ui::TextStyle::Small);
  }

  out.left = layout.left();
  // Cursor returned to the row start so the status area draws from the left.
  ImGui::SetCursorScreenPos(ImVec2(row.left, row.top));
  return out;
}

}  // namespace

ToolbarRow ToolbarRow::at_cursor() {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The row spans the available width at the cursor and is kToolbarRowHeight points high, scaled.
  return ToolbarRow{pos.x, pos.x + width, pos.y, kToolbarRowHeight * ui::theme_scale()};
}

// True while any popup is open, not only the session menu.
bool session_menu_open() { return ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId); }

float session_toolbar_ui(const ToolbarRow& row, const ToolbarFrame& frame, const SessionMenuState* menu,
                         std::optional<PictureSize> picture, ViewTransform& transform,
                         std::optional<SessionViewAction>& action) {
  GroupResult r = toolbar_group(row, frame, menu, picture, transform);
  if (r.click == ToolbarClick::Disconnect) action = SessionViewAction{SessionViewAction::Disconnect{}};
  if (r.click == ToolbarClick::ToggleFullScreen) action = SessionViewAction{SessionViewAction::ToggleFullScreen{}};
  // Assigned last, so a menu choice replaces a button click from the same frame.
  if (r.menu) action = SessionViewAction{std::move(*r.menu)};
  return r.left;
}

}  // namespace vt::app
