/*
 * Draws the UI kit's widgets with Dear ImGui and returns a Response for each one, holding clicked,
 * hovered, held, enabled and its screen rectangle. Sizes and strokes are given in points and
 * multiplied by theme_scale(). Every widget except pill reports its rectangle through
 * record_widget, so a recorder can see what each frame showed. Buttons and the status dot are
 * drawn by hand: ItemSize and ItemAdd reserve the space, then shapes go onto the window's draw
 * list. The other widgets wrap stock ImGui calls inside push/pop style pairs, whose counts must
 * match. Presses are ANDed with place_enabled(), so a disabled widget is still drawn and hovered
 * but never reports a click.
 */
#include "vt/ui/widgets.h"

#include <algorithm>

#include <cfloat>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "vt/base/text_case.h"
#include "vt/ui/recorder.h"

namespace vt::ui {
namespace {

// Choice buttons are smaller than the footer's: 12 x 6 padding, 30 high.
ImVec2 choice_size(std::string_view label) {
  const float s = theme_scale();
  const std::string_view shown = visible_text(label);
  ImGui::PushFont(font(TextStyle::Button));
  const ImVec2 ts = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  // Example at scale 2 with text 50 x 16: the width is ceil(50 + 48) = 98 and the height is
  // max(60, ceil(16 + 24)) = 60.
  return ImVec2(std::ceil(ts.x + 24.0f * s), std::max(30.0f * s, std::ceil(ts.y + 12.0f * s)));
}

// The enabled flag is read from place_enabled() at call time, so it reflects the placement state
// in force while the widget is being built.
Response response_of(bool clicked, bool hovered, bool held, ImVec2 min, ImVec2 max) {
  return Response{clicked, hovered, held, place_enabled(), min, max};
}

// Draws a plain text item in `color`; records it.
Response text_item(std::string_view text, Rgba color, TextStyle style, bool wrap) {
  // Pops run in reverse order of the pushes. The item rectangle is read after the pops and still
  // belongs to the text, because pops add no item. A wrap position of 0 wraps at the window's
  // content edge.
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

// Selects both the size rule and the colours: Primary and Secondary use button_size with their own
// minimum widths, and both Choice looks use choice_size.
enum class ButtonLook : uint8_t { Primary, Secondary, Choice, ChoiceSelected };

Response button(std::string_view label, ButtonLook look) {
  const bool primary = look == ButtonLook::Primary;
  const bool choice = look == ButtonLook::Choice || look == ButtonLook::ChoiceSelected;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const bool enabled = place_enabled();
  const std::string id_text(label);
  // The ID is hashed from the whole label, while the drawn text is visible_text(label). Two
  // buttons with the same label in one ID scope therefore share an ID.
  const ImGuiID id = window->GetID(id_text.c_str());
  const ImVec2 size = choice ? choice_size(label) : button_size(label, primary);
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  // When ItemAdd rejects the rectangle (for example, when clipped), the button is still recorded
  // but nothing is drawn and every flag is false.
  if (!ImGui::ItemAdd(bb, id)) {
    record_widget(WidgetKind::Button, label, bb.Min, bb.Max, enabled);
    return response_of(false, false, false, bb.Min, bb.Max);
  }
  bool hovered = false, held = false;
  // ButtonBehavior runs even when disabled, so hovered and held are still reported; only the press
  // is masked.
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held) && enabled;

  const float s = theme_scale();
  // Half the height gives round ends; for a 34-point button at scale 1 the rounding is 17. The cap
  // of 255 is not scaled.
  const float rounding = std::min(255.0f, size.y * 0.5f);
  ImDrawList* dl = window->DrawList;
  ImU32 fill, text_col;
  if (primary) {
    // The primary button's disabled look is its own colours, not a dimming.
    fill = straight_u32(enabled ? palette::kWhite : palette::kFill56);
    text_col = straight_u32(enabled ? palette::kBlack : palette::kDim);
  } else {
    // ChoiceSelected keeps kFill56 even when hovered; the other non-primary looks brighten from
    // kFill20 to kFill36 on hover. GetColorU32 applies the style's global alpha, whereas the
    // primary colours above go through straight_u32.
    const Rgba base = look == ButtonLook::ChoiceSelected ? palette::kFill56
                      : hovered                          ? palette::kFill36
                                                         : palette::kFill20;
    fill = ImGui::GetColorU32(straight(base));
    text_col = ImGui::GetColorU32(straight(palette::kText));
  }
  dl->AddRectFilled(bb.Min, bb.Max, fill, rounding);
  if (!primary) {
    // Only non-primary buttons get an outline, 1 point wide.
    dl->AddRect(bb.Min, bb.Max, ImGui::GetColorU32(straight(palette::kLine46)), rounding, 0, 1.0f * s);
  }
  const std::string_view shown = visible_text(label);
  ImGui::PushFont(font(TextStyle::Button));
  const ImVec2 ts = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  // The text is centred and floored to whole pixels. Example: bb.Min.x 100, width 98 and text
  // width 50 give x = 100 + 24 = 124.
  const ImVec2 tp(std::floor(bb.Min.x + (size.x - ts.x) * 0.5f), std::floor(bb.Min.y + (size.y - ts.y) * 0.5f));
  dl->AddText(tp, text_col, shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  record_widget(WidgetKind::Button, label, bb.Min, bb.Max, enabled);
  return response_of(pressed, hovered, held, bb.Min, bb.Max);
}

}  // namespace

// The width is at least 96 points (primary) or 80 points (otherwise); the height is at least the
// larger of 34 and interact_min_height. Both minimums are scaled. Otherwise the size is the text
// plus padding on both sides. Example at scale 1 with padding 16 x 8 and text 40 x 17: width
// max(96, 72) = 96, height max(34, 33) = 34.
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

std::string upper_case(std::string_view text) { return base::uppercase_full(text); }

// State 0 draws a bright filled dot, 1 a ring and 3 an error dot; every other value, 2 included,
// draws a dim dot. The dot is recorded before ItemAdd, so it is recorded even when clipped. Item
// ID 0 gives it no interaction, only a hover test on its rectangle.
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
  // The text is uppercased before drawing, so the recorder sees the uppercase form.
  return text_item(upper_case(text), palette::kWeakText, TextStyle::Body, false);
}

Response body_label(std::string_view text) { return text_item(text, palette::kText, TextStyle::Body, false); }

Response label(std::string_view text, Rgba color, TextStyle style) { return text_item(text, color, style, false); }

Response wrapped_label(std::string_view text, Rgba color, TextStyle style) {
  return text_item(text, color, style, true);
}

Response primary_button(std::string_view label) { return button(label, ButtonLook::Primary); }
Response secondary_button(std::string_view label) { return button(label, ButtonLook::Secondary); }
Response choice_button(std::string_view label, bool selected) {
  return button(label, selected ? ButtonLook::ChoiceSelected : ButtonLook::Choice);
}

// The "##" label hides any visible label and takes the ImGui ID from `id`, not from the hint. A
// width above 0 is in points; otherwise -FLT_MIN stretches the field to the right edge of the
// available region. `clicked` means the text changed this frame.
Response text_field(std::string_view id, std::string& text, std::string_view hint, float width, bool masked) {
  const float s = theme_scale();
  const std::string label = "##" + std::string(id);
  const std::string hint_text(hint);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f * s, 7.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f * s);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, straight(palette::kWeakText));
  ImGui::PushStyleColor(ImGuiCol_Border, straight(palette::kLine46));
  ImGui::SetNextItemWidth(width > 0 ? width * s : -FLT_MIN);
  const bool changed = ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), &text,
                                                masked ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  // The recorded name is the hint followed by "##id".
  record_widget(WidgetKind::Field, hint_text + label, min, max, place_enabled());
  Response r = response_of(changed, ImGui::IsItemHovered(), ImGui::IsItemActive(), min, max);
  // `submitted` is set only in the frame the field loses focus while Enter or keypad Enter is
  // pressed.
  r.submitted = ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                                               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
  return r;
}

// Measured with the font's own size and no wrapping, plus 10 points on each side and 3 above and
// below. These are the same offsets pill uses to place its label. The result is not rounded.
ImVec2 pill_size(std::string_view text, TextStyle style) {
  const float s = theme_scale();
  ImFont* f = font(style);
  const ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  return ImVec2(ts.x + 20.0f * s, ts.y + 6.0f * s);
}

// The background is drawn directly, then the label is placed at the inset. The cursor is then
// reset to `min` and a Dummy reserves the full pill, so layout advances by the pill and not the
// label. Hover is taken from that Dummy.
Response pill(std::string_view text, TextStyle style) {
  const float s = theme_scale();
  const ImVec2 size = pill_size(text, style);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float rounding = std::min(255.0f * s, size.y * 0.5f);
  dl->AddRectFilled(min, max, straight_u32(palette::kFill36), rounding);
  dl->AddRect(min, max, straight_u32(palette::kLine46), rounding, 0, 1.0f * s);
  ImGui::SetCursorScreenPos(ImVec2(min.x + 10.0f * s, min.y + 3.0f * s));
  label(text, palette::kText, style);
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(size);
  return response_of(false, ImGui::IsItemHovered(), false, min, max);
}

// Adds no layout item: the text goes straight into `list`, centred on `centre`, with size_pt
// scaled to pixels. It is always recorded as enabled.
void centred_text(ImDrawList* list, std::string_view text, ImVec2 centre, float size_pt, Rgba color) {
  ImFont* f = font(TextStyle::Body);
  const float px = size_pt * theme_scale();
  const ImVec2 ts = f->CalcTextSizeA(px, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  const ImVec2 at(std::floor(centre.x - ts.x * 0.5f), std::floor(centre.y - ts.y * 0.5f));
  list->AddText(f, px, at, straight_u32(color), text.data(), text.data() + text.size());
  record_widget(WidgetKind::Label, text, at, ImVec2(at.x + ts.x, at.y + ts.y), true);
}

// ImGui::Checkbox flips `value`. `clicked` reports that change, held is always false, and the
// widget is recorded as a Button.
Response checkbox(std::string_view label, bool& value) {
  const std::string text(label);
  const float s = theme_scale();
  // A small box with an outline, not a button-sized frame.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3.0f * s, 3.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 5.0f * s);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, straight(palette::kFill20));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, straight(palette::kFill36));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, straight(palette::kFill56));
  ImGui::PushStyleColor(ImGuiCol_Border, straight(palette::kLine80));
  const bool changed = ImGui::Checkbox(text.c_str(), &value);
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  record_widget(WidgetKind::Button, label, min, max, place_enabled());
  return response_of(changed, ImGui::IsItemHovered(), false, min, max);
}

// An invisible button the size of the text in the current font catches input, and the text is
// drawn at its top-left. Hovering adds an underline 1 point above the bottom edge and the hand
// cursor.
Response link_button(std::string_view label) {
  const std::string id_text(label);
  const std::string_view shown = visible_text(label);
  const ImVec2 ts = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  const bool pressed = ImGui::InvisibleButton(id_text.c_str(), ts) && place_enabled();
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 col = straight_u32(palette::kText);
  dl->AddText(min, col, shown.data(), shown.data() + shown.size());
  if (hovered) {
    const float s = theme_scale();
    dl->AddLine(ImVec2(min.x, max.y - 1.0f * s), ImVec2(max.x, max.y - 1.0f * s), col, 1.0f * s);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  record_widget(WidgetKind::Button, label, min, max, place_enabled());
  return response_of(pressed, hovered, ImGui::IsItemActive(), min, max);
}

Response menu_item(std::string_view label, Rgba color) {
  const std::string text(label);
  ImGui::PushStyleColor(ImGuiCol_Text, straight(color));
  // Never drawn as selected; `clicked` is the Selectable's press, ANDed with nothing else.
  const bool pressed = ImGui::Selectable(text.c_str(), false);
  ImGui::PopStyleColor();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  record_widget(WidgetKind::Button, label, min, max, place_enabled());
  return response_of(pressed, ImGui::IsItemHovered(), false, min, max);
}

// The content draws into channel 1 first. The background goes into channel 0 once the group's
// height is known, and merging places the frame behind the content. `content` receives the inner
// width: the available width minus both paddings.
void framed_group(ImVec2 margin, const std::function<void(float)>& content) {
  const float s = theme_scale();
  const ImVec2 pad(margin.x * s, margin.y * s);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + pad.x, start.y + pad.y));
  ImGui::BeginGroup();
  content(width - 2 * pad.x);
  ImGui::EndGroup();
  // The frame spans the full available width, and its bottom is the group's bottom plus the
  // vertical padding.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + pad.y);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, straight_u32(palette::kFill20), 18.0f * s);
  dl->AddRect(start, end, straight_u32(palette::kLine46), 18.0f * s, 0, 1.0f * s);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
  // A zero-height Dummy at the frame's bottom makes the layout advance past the whole frame.
  ImGui::Dummy(ImVec2(width, 0));
}

// Text that fits is returned unchanged. Otherwise the result is the longest prefix that fits in
// max_width minus the ellipsis width, followed by "…". If not even one character fits, the result
// is just the ellipsis. Each prefix is measured whole, so cost grows with the square of the
// length.
std::string elide(std::string_view text, ImFont* f, float size, float max_width) {
  auto width = [&](std::string_view t) { return f->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x; };
  if (width(text) <= max_width) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  const float room = max_width - width(kEllipsis);
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<uint8_t>(text[next]) & 0xC0) == 0x80) ++next;
    if (width(text.substr(0, next)) > room) break;
    end = next;
    i = next;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

}  // namespace vt::ui
