#include "vt/ui/widgets.h"

#include <algorithm>

#include <imgui_internal.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vt/ui/recorder.h"

namespace vt::ui {
namespace {

Response response_of(bool clicked, bool hovered, bool held, ImVec2 min, ImVec2 max) {
  return Response{clicked, hovered, held, place_enabled(), min, max};
}

// Draws a plain text item in `color`; records it.
Response text_item(std::string_view text, Rgba color, TextStyle style, bool wrap) {
  ImGui::PushFont(font(style));
  ImGui::PushStyleColor(ImGuiCol_Text, straight(color));
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  record_widget(WidgetKind::Label, text, min, max, place_enabled());
  return response_of(false, ImGui::IsItemHovered(), false, min, max);
}

Response button(std::string_view label, bool primary) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const bool enabled = place_enabled();
  const std::string id_text(label);
  const ImGuiID id = window->GetID(id_text.c_str());
  const ImVec2 size = button_size(label, primary);
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, id)) {
    record_widget(WidgetKind::Button, label, bb.Min, bb.Max, enabled);
    return response_of(false, false, false, bb.Min, bb.Max);
  }
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held) && enabled;

  const float s = theme_scale();
  const float rounding = std::min(255.0f, size.y * 0.5f);
  ImDrawList* dl = window->DrawList;
  ImU32 fill, text_col;
  if (primary) {
    // The primary button's disabled look is its own colours, not a dimming.
    fill = straight_u32(enabled ? palette::kWhite : palette::kFill56);
    text_col = straight_u32(enabled ? palette::kBlack : palette::kDim);
  } else {
    fill = ImGui::GetColorU32(straight(palette::kFill20));
    text_col = ImGui::GetColorU32(straight(palette::kText));
  }
  dl->AddRectFilled(bb.Min, bb.Max, fill, rounding);
  if (!primary) {
    dl->AddRect(bb.Min, bb.Max, ImGui::GetColorU32(straight(palette::kLine46)), rounding, 0, 1.0f * s);
  }
  const std::string_view shown = visible_text(label);
  ImGui::PushFont(font(TextStyle::Button));
  const ImVec2 ts = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  const ImVec2 tp(std::floor(bb.Min.x + (size.x - ts.x) * 0.5f), std::floor(bb.Min.y + (size.y - ts.y) * 0.5f));
  dl->AddText(tp, text_col, shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  record_widget(WidgetKind::Button, label, bb.Min, bb.Max, enabled);
  return response_of(pressed, hovered, held, bb.Min, bb.Max);
}

}  // namespace

ImVec2 button_size(std::string_view label, bool primary) {
  const float s = theme_scale();
  const Spacing sp = theme_spacing();
  const std::string_view shown = visible_text(label);
  ImGui::PushFont(font(TextStyle::Button));
  const ImVec2 ts = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  const float min_w = (primary ? 96.0f : 80.0f) * s;
  const float min_h = std::max(34.0f, sp.interact_min_height) * s;
  return ImVec2(std::max(min_w, std::ceil(ts.x + 2 * sp.button_padding.x * s)),
                std::max(min_h, std::ceil(ts.y + 2 * sp.button_padding.y * s)));
}

std::string upper_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

Response status_dot(int state) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float s = theme_scale();
  const ImVec2 size(10.0f * s, 10.0f * s);
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  const std::string id = "status-dot-" + std::to_string(state);
  record_widget(WidgetKind::StatusDot, "##" + id, bb.Min, bb.Max, place_enabled());
  if (!ImGui::ItemAdd(bb, 0)) return response_of(false, false, false, bb.Min, bb.Max);
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 c((bb.Min.x + bb.Max.x) * 0.5f, (bb.Min.y + bb.Max.y) * 0.5f);
  ImDrawList* dl = window->DrawList;
  switch (state) {
    case 0: dl->AddCircleFilled(c, 4.0f * s, straight_u32(palette::kBright), 24); break;
    case 1: dl->AddCircle(c, 3.5f * s, straight_u32(palette::kRing), 24, 1.5f * s); break;
    case 3: dl->AddCircleFilled(c, 4.0f * s, straight_u32(palette::kError), 24); break;
    default: dl->AddCircleFilled(c, 4.0f * s, straight_u32(palette::kDim), 24); break;
  }
  return response_of(false, hovered, false, bb.Min, bb.Max);
}

Response caption_label(std::string_view text) {
  return text_item(upper_case(text), palette::kWeakText, TextStyle::Body, false);
}

Response body_label(std::string_view text) { return text_item(text, palette::kText, TextStyle::Body, false); }

Response label(std::string_view text, Rgba color, TextStyle style) { return text_item(text, color, style, false); }

Response wrapped_label(std::string_view text, Rgba color, TextStyle style) {
  return text_item(text, color, style, true);
}

Response primary_button(std::string_view label) { return button(label, true); }
Response secondary_button(std::string_view label) { return button(label, false); }

}  // namespace vt::ui
