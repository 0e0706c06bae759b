#pragma once
// The kit's widgets, used by the library window, its sheets and the session
// windows. Each adds itself at the current place of the current ImGui window,
// records itself with an active `Recorder`, and returns its response. A place
// is disabled inside ImGui::BeginDisabled(): widgets there are drawn as
// disabled and never report a click. Window thread only.
//
// Labels are ImGui labels: "Connect##card-3" shows "Connect" and keeps the
// whole text as its id, so equal texts on one window stay distinct.
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "vt/ui/palette.h"
#include "vt/ui/theme.h"

namespace vt::ui {

struct Response {
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  bool enabled = true;
  ImVec2 min, max;
  bool submitted = false;  // text fields: Enter ended the editing in this frame
};

// Status dot states.
enum class Dot : int { On = 0, InProgress = 1, Off = 2, Error = 3 };

// A 10 x 10 point space that reacts only to hovering, with the dot of
// `state` (0 to 3; other values are drawn as off) at its centre.
Response status_dot(int state);
inline Response status_dot(Dot state) { return status_dot(static_cast<int>(state)); }

// The text in upper case (Unicode rules: "ß" becomes "SS"), weak text colour.
Response caption_label(std::string_view text);
// The text in the text colour.
Response body_label(std::string_view text);
// A label in any colour and text style (the kit's labels and the app's hints
// and error lines go through it, so the recorder sees every text).
Response label(std::string_view text, Rgba color, TextStyle style = TextStyle::Body);
// As `label`, wrapped at the right edge of the current window's content.
Response wrapped_label(std::string_view text, Rgba color, TextStyle style = TextStyle::Body);

// White fully rounded button with black text; in a disabled place its fill
// is white at alpha 56 and its text #5C5C60. At least 96 x 34 points.
Response primary_button(std::string_view label);
// Faint fully rounded button with an outline; dimmed like any disabled
// widget in a disabled place. At least 80 x 34 points.
Response secondary_button(std::string_view label);

// Unicode upper-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string upper_case(std::string_view text);

// A single-line text field on `text`, `width` points wide (0 or less: the
// rest of the row), showing `hint` in the weak colour while empty; `masked`
// shows bullets instead of the characters. `id` is its ImGui label (hidden).
// Records itself as a field whose text is the hint. `clicked` is set when the
// text changed in this frame, `submitted` when Enter ended the editing.
Response text_field(std::string_view id, std::string& text, std::string_view hint, float width = 0,
                    bool masked = false);
// A fully rounded frame (white at alpha 36, a 1-point stroke of white
// at alpha 46) around one label of `style`, 10 x 3 points inside it.
Response pill(std::string_view text, TextStyle style = TextStyle::Small);
// The size `pill` takes for `text` (pixels at the theme's scale).
ImVec2 pill_size(std::string_view text, TextStyle style = TextStyle::Small);
// `text` in the body font at `size_pt` points centred on `centre`, drawn
// into `list` and recorded as a label.
void centred_text(ImDrawList* list, std::string_view text, ImVec2 centre, float size_pt, Rgba color);
// A checkbox with its label at the right; `clicked` when the value changed.
Response checkbox(std::string_view label, bool& value);
// One button of a choice row, filled while selected.
Response choice_button(std::string_view label, bool selected);
// A text that acts as a link: the text colour, underlined while hovered,
// with the pointing hand.
Response link_button(std::string_view label);
// A plain entry of a popup menu, the row's full width, in `color`.
Response menu_item(std::string_view label, Rgba color = palette::kText);
// `text` cut to fit `max_width` pixels in `font` at `size` pixels, ended with
// "…" when cut (whole UTF-8 characters only).
std::string elide(std::string_view text, ImFont* font, float size, float max_width);

// A frame around `content` across the available width: `margin` points
// inside it, filled white at alpha 20 with a 1-point stroke of white at
// alpha 46 and corner radius 18 (the library's welcome frame and the Paired
// Devices rows). `content` gets the inner width in pixels.
void framed_group(ImVec2 margin, const std::function<void(float inner_width)>& content);

// The size a kit button takes for `label` (pixels at the theme's scale).
ImVec2 button_size(std::string_view label, bool primary);

}  // namespace vt::ui
