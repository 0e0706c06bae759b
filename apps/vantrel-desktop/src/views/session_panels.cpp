/*
 * Draws the framed overlays and modal panels that the session windows put over the remote picture,
 * plus the disconnected panel's body and the panels' text field. begin_overlay pushes four style
 * variables and two colours and end_overlay pops exactly those, so every begin must be paired with
 * an end whatever ImGui::Begin returned. overlay_area and modal_panel set the next window's
 * position before opening it, each frame they are called. Sizes are given in points and multiplied
 * by the theme scale.
 */
#include "views/session_panels.h"

#include <imgui.h>

#include <algorithm>

#include "vt/discovery/wake_on_lan.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// Disconnected panel width in points, before scaling.
constexpr float kPanelWidth = 360.0f;

// Read on every call, so a change of theme scale takes effect in the next frame.
float s() { return ui::theme_scale(); }

// A vertical gap of `points`, scaled.
void space(float points) { ImGui::Dummy(ImVec2(0, points * s())); }

}  // namespace

bool begin_overlay(const char* id, ImVec2 padding, float rounding) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f * s());
  // Lets small overlays shrink below ImGui's default minimum window size.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::straight(ui::palette::kWindow));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::palette::kLine46));
  // NoInputs lets clicks pass through to the picture beneath; NoFocusOnAppearing leaves keyboard
  // focus where it was.
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs |
                                      ImGuiWindowFlags_NoNav;
  // ImGui::End must follow whatever this returns; end_overlay does that.
  return ImGui::Begin(id, nullptr, kFlags);
}

void end_overlay() {
  ImGui::End();
  // Counts match the pushes in begin_overlay: two colours, four variables.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
}

void overlay_area(const char* id, std::string_view message, const ViewRect& rect) {
  const float k = s();
  // Pivot (0.5, 1) anchors the pill's bottom centre at this point, 24 scaled points above the
  // rect's bottom edge.
  ImGui::SetNextWindowPos(ImVec2((rect.min_x + rect.max_x) * 0.5f, rect.max_y - 24.0f * k), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  // Clamped to 1 so a collapsed rect still gives a valid size constraint.
  const float max_w = std::max(1.0f, rect.width());
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(max_w, std::max(1.0f, rect.height() - 24.0f * k)));
  if (begin_overlay(id, ImVec2(16.0f * k, 8.0f * k), 255.0f * k)) {
    ImFont* font = ui::font(ui::TextStyle::Body);
    const float text_w =
        font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, message.data(), message.data() + message.size()).x;
    // The padding is 16 points on each side, so the text gets 32 points less than the area.
    const float room = max_w - 32.0f * k;
    // A message wider than the area wraps at the area's width (the strip
    // sizes itself to its label, so the wrap width is set here).
    ImGui::PushTextWrapPos(text_w > room ? ImGui::GetCursorPosX() + std::max(1.0f, room) : -1.0f);
    ui::label(message, ui::palette::kWhite);
    ImGui::PopTextWrapPos();
  }
  end_overlay();
}

void modal_panel(const char* id, const std::function<void()>& body, const std::function<void()>& nested) {
  const float k = s();
  // Opened in each frame it is drawn; OpenPopup is skipped while already open so the popup is not
  // reopened.
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f * k, 16.0f * k));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18.0f * k);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 18.0f * k);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f * k);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f * k);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ui::straight(ui::palette::kWindow));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::palette::kLine46));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ui::straight(ui::black_alpha(100)));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;
  const bool open = ImGui::BeginPopupModal(id, nullptr, kFlags);
  // Popped right after BeginPopupModal, which creates the window these styles shape.
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(5);
  // EndPopup may only follow a BeginPopupModal that returned true.
  if (!open) return;
  body();
  // Drawn before EndPopup, so a popup that `nested` opens is a child of this modal and stays above
  // it.
  if (nested) nested();
  ImGui::EndPopup();
}

std::optional<std::string_view> wake_button_text(Language language, const std::optional<store::Computer>& computer,
                                                 std::optional<uint8_t> reported_platform) {
  if (!computer) return std::nullopt;
  // One parseable MAC address among the saved wake addresses is enough; unparseable ones are
  // ignored.
  const bool valid = std::ranges::any_of(computer->wake_addresses,
                                         [](const std::string& a) { return discovery::parse_mac_address(a).has_value(); });
  if (!valid) return std::nullopt;
  // store::runs_windows settles the platform from the reported code and the saved one.
  const bool pc = store::runs_windows(reported_platform, computer->host_platform);
  return tr(language, pc ? UiText::WakePcAndReconnect : UiText::WakeMacAndReconnect);
}

std::optional<DisconnectedChoice> disconnected_panel_ui(Language language, std::string_view message,
                                                        std::optional<std::string_view> wake) {
  const float k = s();
  const float width = kPanelWidth * k;
  std::optional<DisconnectedChoice> choice;
  // A zero-height spacer that holds the panel at `width`, since the window sizes itself to its
  // contents.
  ImGui::Dummy(ImVec2(width, 0));
  ui::label(tr(language, UiText::Disconnected), ui::palette::kText, ui::TextStyle::Title);
  // The message wraps at the panel width, measured from the cursor.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ui::wrapped_label(message, ui::palette::kWeakText);
  ImGui::PopTextWrapPos();
  space(8);
  // Each later button overwrites choice, so with several clicks in one frame the last one drawn
  // wins.
  if (ui::secondary_button(tr(language, UiText::Back)).clicked) choice = DisconnectedChoice::Back;
  if (wake) {
    ImGui::SameLine();
    if (ui::secondary_button(*wake).clicked) choice = DisconnectedChoice::WakeAndReconnect;
  }
  ImGui::SameLine();
  if (ui::primary_button(tr(language, UiText::Reconnect)).clicked) choice = DisconnectedChoice::Reconnect;
  return choice;
}

ui::Response panel_field(std::string_view id, std::string& text, std::string_view hint, float width, bool masked,
                         bool focus) {
  // Skipped while any item is active so the field never takes focus from one being edited; with
  // `focus` true every frame it takes focus again whenever nothing is active.
  if (focus && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  return ui::text_field(id, text, hint, width, masked);
}

}  // namespace vt::app
