/*
 * Draws the library's computer cards with Dear ImGui and gives each card a context menu. card_grid
 * picks a column count and card width from the available width. computer_card_ui lays out one row
 * of cards side by side. one_card draws each card by hand on the window draw list, over an
 * invisible button that takes clicks and hover. A left click, or the menu's Connect, puts the
 * computer into connect_choice; the menu's Edit, Duplicate and Delete write into LibraryView.
 * Hand-drawn text goes through card_text so the GUI test recorder sees it.
 */
#include "library/computer_card.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "library/sheets.h"
#include "shell/window_shell.h"
#include "vt/base/utf8.h"
#include "vt/net/host_address.h"
#include "vt/store/text_case.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// kColumnPitch and kLargestCard feed card_grid; kRounding is multiplied by the theme scale in
// one_card.
constexpr int kMaxColumns = 6;
constexpr float kColumnPitch = 268.0f;
constexpr float kLargestCard = 380.0f;
constexpr float kRounding = 18.0f;

// Text drawn by hand on a card, recorded for the GUI tests.
ImVec2 card_text(ImDrawList* dl, ImFont* f, float size, ImVec2 pos, ui::Rgba color, std::string_view text) {
  // Measures before drawing so the recorded rectangle matches the text; the size is returned so
  // callers can place things after it.
  const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  dl->AddText(f, size, pos, ui::straight_u32(color), text.data(), text.data() + text.size());
  ui::record_widget(ui::WidgetKind::Label, text, pos, ImVec2(pos.x + ts.x, pos.y + ts.y), ui::place_enabled());
  return ts;
}

// The screen area: a rounded-top rectangle shaded from #464646 to #0E0E0E.
void paint_screen_area(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding) {
  // The vertex count is noted before the fill so the gradient recolours only the vertices this
  // rectangle added. White is drawn because the gradient replaces the colour and keeps only the
  // alpha.
  const int first = dl->VtxBuffer.Size;
  dl->AddRectFilled(min, max, IM_COL32_WHITE, rounding, ImDrawFlags_RoundCornersTop);
  ImGui::ShadeVertsLinearColorGradientKeepAlpha(dl, first, dl->VtxBuffer.Size, min, ImVec2(min.x, max.y),
                                                ui::straight_u32(ui::rgb(0x464646)),
                                                ui::straight_u32(ui::rgb(0x0E0E0E)));
}

// c is the card width in unscaled points, and every offset is multiplied by s so the card scales
// with the theme. The ID is pushed per computer id, so each card's button and popup ids stay
// distinct. Drawing is clipped to the card, and the screen area to its own clip one point in from
// the card's edge, down to 117 points, so the circle and icon cannot spill.
void one_card(float c, const store::Computer& computer, Language language, int64_t now,
              std::optional<store::Computer>& connect_choice, LibraryView& view) {
  const float s = ui::theme_scale();
  const float w = c * s, h = kCardHeight * s;
  ImGui::PushID(computer.id.c_str());
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  // Submitted before the drawing; IsItemHovered and BeginPopupContextItem below use the last
  // submitted item, so they rely on this button staying last.
  const bool left = ImGui::InvisibleButton("##card", ImVec2(w, h), ImGuiButtonFlags_MouseButtonLeft);
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 p1(p0.x + w, p0.y + h);
  ui::record_widget(ui::WidgetKind::Other, "##card-" + computer.id, p0, p1, ui::place_enabled());

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(p0, p1, true);
  dl->AddRectFilled(p0, p1, ui::straight_u32(ui::palette::kFill20), kRounding * s);
  const ImVec2 screen_min(p0.x + 1.0f * s, p0.y + 1.0f * s);
  const ImVec2 screen_max(p1.x - 1.0f * s, p0.y + 117.0f * s);
  dl->PushClipRect(screen_min, screen_max, true);
  paint_screen_area(dl, screen_min, screen_max, (kRounding - 1.0f) * s);
  dl->AddCircleFilled(ImVec2(p0.x + 31.0f * s, p0.y + 21.0f * s), 70.0f * s, ui::straight_u32(ui::white_alpha(10)),
                      48);
  const ImVec2 sc((screen_min.x + screen_max.x) * 0.5f, (screen_min.y + screen_max.y) * 0.5f);
  paint_computer_icon(dl, ImVec2(sc.x - 38.0f * s, sc.y - 28.0f * s), ImVec2(sc.x + 38.0f * s, sc.y + 28.0f * s),
                      card_icon(computer), ui::white_alpha(220));
  dl->PopClipRect();

  ImFont* title = ui::font(ui::TextStyle::Title);
  ImFont* body = ui::font(ui::TextStyle::Body);
  ImFont* small = ui::font(ui::TextStyle::Small);
  // The width leaves a 14-point margin on each side.
  const std::string name = ui::elide(computer.name, title, 15.0f * s, (c - 28.0f) * s);
  card_text(dl, title, 15.0f * s, ImVec2(p0.x + 14.0f * s, p0.y + 130.0f * s), ui::palette::kText, name);
  // The kind line is not cut; only the card's clip keeps it inside.
  const std::string kind = card_kind_text(computer, language);
  const ImVec2 kind_size =
      card_text(dl, body, 13.0f * s, ImVec2(p0.x + 14.0f * s, p0.y + 152.0f * s), ui::palette::kWeakText, kind);
  if (card_shows_anywhere(computer)) {
    const std::string_view badge = tr(language, UiText::Anywhere);
    // The badge follows the kind text but never starts past c − 98 points, so a long kind line
    // cannot push it off the card.
    const float x = p0.x + 14.0f * s + std::min(kind_size.x, (c - 120.0f) * s) + 8.0f * s;
    const ImVec2 ts = small->CalcTextSizeA(11.0f * s, FLT_MAX, 0.0f, badge.data(), badge.data() + badge.size());
    const ImVec2 pill_min(x, p0.y + 152.0f * s);
    const ImVec2 pill_max(x + ts.x + 14.0f * s, pill_min.y + ts.y + 4.0f * s);
    // A 255 rounding gives a pill, since ImGui limits rounding to half the rectangle's smaller
    // side.
    dl->AddRectFilled(pill_min, pill_max, ui::straight_u32(ui::palette::kFill36), 255.0f);
    card_text(dl, small, 11.0f * s, ImVec2(x + 7.0f * s, p0.y + 154.0f * s), ui::palette::kWeakText, badge);
  }
  if (computer.last_connected) {
    card_text(dl, small, 11.5f * s, ImVec2(p0.x + 14.0f * s, p0.y + 174.0f * s), ui::palette::kDim,
              last_connected_text(language, now - *computer.last_connected));
    // The window draws no frames while idle: one comes when this text turns.
    request_frame_within(std::chrono::seconds(last_connected_text_stays(now - *computer.last_connected)));
  }
  // Inset by half a stroke so the one-point outline lies inside the card's clip; hovering
  // brightens it.
  const float inset = 0.5f * s;
  dl->AddRect(ImVec2(p0.x + inset, p0.y + inset), ImVec2(p1.x - inset, p1.y - inset),
              ui::straight_u32(ui::white_alpha(hovered ? 70 : 46)), kRounding * s - inset, 0, 1.0f * s);
  dl->PopClipRect();

  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (left) connect_choice = computer;
  // All three style variables are popped together after the popup check, whether or not the popup
  // opened.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f * s, 8.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f * s, 4.0f * s));
  if (ImGui::BeginPopupContextItem("##card-menu", ImGuiPopupFlags_MouseButtonRight)) {
    computer_card_menu_ui(language, connect_choice, computer, view);
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar(3);
  ImGui::PopID();
}

}  // namespace

// The stroke grows one point per 28 points of height, kept to 1.2..2.5; e.g. height 56 gives 2.
float computer_icon_stroke(float height) { return std::clamp(height / 28.0f, 1.2f, 2.5f); }

// The drawing width is capped at 1.5 × the height, and the drawing height is the width / 1.6, so
// the shape keeps its proportions in any box. E.g. the card's 76×56 box gives w 76, h 47.5. The
// stroke uses the unscaled height, so it scales only once. The PC text is centred on the screen
// shape and rounded to whole pixels.
void paint_computer_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, ComputerIcon icon, ui::Rgba color) {
  const float s = ui::theme_scale();
  const float W = max.x - min.x, H = max.y - min.y;
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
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

// The platform check comes first; otherwise a name containing "book" in any letter case gives the
// laptop.
ComputerIcon card_icon(const store::Computer& c) {
  if (store::runs_windows(std::nullopt, c.host_platform)) return ComputerIcon::Pc;
  if (store::lowercase_full(c.name).find("book") != std::string::npos) return ComputerIcon::Laptop;
  return ComputerIcon::Desktop;
}

// A host key wins over any address, and a blank or whitespace host shows the local-network text.
// The port is appended only when it differs from kDefaultVncPort.
std::string card_kind_text(const store::Computer& c, Language language) {
  if (c.host_key) {
    return std::string(tr(language, store::runs_windows(std::nullopt, c.host_platform) ? UiText::PcWithVantrel : UiText::MacWithVantrel));
  }
  if (base::trim_unicode_space(c.host).empty()) return std::string(tr(language, UiText::LocalNetwork));
  if (c.port == store::kDefaultVncPort) return c.host;
  return fmt::format("{}:{}", c.host, c.port);
}

// A stored tailscale address always counts. Otherwise the trimmed host must be a tailnet host and
// the computer must have no bonjour_name.
bool card_shows_anywhere(const store::Computer& c) {
  return c.tailscale_address.has_value() || (!c.bonjour_name && net::is_tailnet_host(base::trim_unicode_space(c.host)));
}

// Columns are how many pitches fit the width plus one gap, kept to 1..6, so n columns need a width
// of at least 268n − gap. The card width splits what the gaps leave equally, capped at
// kLargestCard.
CardGrid card_grid(float available_width) {
  CardGrid g;
  g.columns = std::clamp(static_cast<int>(std::floor((available_width + kCardGap) / kColumnPitch)), 1, kMaxColumns);
  g.card_width = std::min((available_width - static_cast<float>(g.columns - 1) * kCardGap) / g.columns, kLargestCard);
  return g;
}

// The horizontal item spacing is set to the scaled gap so SameLine places cards one gap apart; the
// vertical spacing keeps the style's value.
void computer_card_ui(float card_width, std::span<const store::Computer> row, Language language, int64_t now,
                      std::optional<store::Computer>& connect_choice, LibraryView& view) {
  const float s = ui::theme_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kCardGap * s, ImGui::GetStyle().ItemSpacing.y));
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    one_card(card_width, row[i], language, now, connect_choice, view);
  }
  ImGui::PopStyleVar();
}

// Edit opens an editor filled with the saved password, or an empty one if none is saved. A failed
// duplicate leaves its message in last_error. Delete only marks pending_delete; nothing is removed
// here.
void computer_card_menu_ui(Language language, std::optional<store::Computer>& connect_choice,
                           const store::Computer& computer, LibraryView& view) {
  if (ui::menu_item(common_text(language, CommonText::Connect)).clicked) connect_choice = computer;
  if (ui::menu_item(common_text(language, CommonText::Edit)).clicked) {
    view.editor = new_computer_editor(computer, get_saved_password(*view.secrets->lock(), computer.id).value_or(""), false);
  }
  if (ui::menu_item(tr(language, UiText::Duplicate)).clicked) {
    if (auto r = view.library.duplicate_computer(computer.id, tr(language, UiText::CopySuffix)); !r) {
      view.last_error = r.error().message();
    }
  }
  ImGui::Separator();
  if (ui::menu_item(common_text(language, CommonText::Delete), ui::palette::kError).clicked) {
    view.pending_delete = computer.id;
  }
}

}  // namespace vt::app
