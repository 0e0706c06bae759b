#pragma once
// The window's one dark theme: six text styles (fonts), spacing and visuals,
// installed into the current Dear ImGui context once at window start, before
// the first frame. Everything here runs on the window's thread.
//
// Sizes are logical points. `apply_theme` takes the display's scale (DPI / 96)
// and installs every size multiplied by it: the fonts are rasterised at their
// size in pixels on that screen and the style's paddings, gaps and radii are
// scaled, so the window is sharp and keeps its proportions on a high-DPI
// screen. `theme_scale()` gives the factor back to code that lays out by hand.
//
// Dear ImGui has one style, not a light and a dark one; the theme is therefore
// the only style, and nothing the system prefers changes what is drawn.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "vt/ui/palette.h"

namespace vt::ui {

enum class TextStyle : uint8_t { Heading, Title, Body, Button, Small, Monospace };

struct TextStyleSpec {
  TextStyle style;
  std::string_view name;  // "Title" is looked up by that name
  float size;             // points
  bool monospace;
};

// The six text styles, in the order above.
std::span<const TextStyleSpec> text_styles();

struct Stroke {
  float width = 0;
  Rgba color;
  bool operator==(const Stroke&) const = default;
};

// The look of interactive widgets in one state.
struct WidgetVisuals {
  Rgba bg_fill;
  Rgba weak_bg_fill;
  Stroke outline;
  Stroke text;
  float rounding = 0;
  bool operator==(const WidgetVisuals&) const = default;
};

struct Shadow {
  float offset_x = 0, offset_y = 0, blur = 0, spread = 0;
  Rgba color;
  bool operator==(const Shadow&) const = default;
};

struct Visuals {
  bool dark_mode = true;
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  Rgba selection_bg;
  Stroke selection_stroke;
  Rgba hyperlink;
  Rgba faint_bg;
  Rgba field_bg;
  Rgba code_bg;
  Rgba warn_text;
  Rgba error_text;
  float window_rounding = 0;
  Rgba window_fill;
  Stroke window_stroke;
  Shadow window_shadow;
  float menu_rounding = 0;
  Rgba panel_fill;
  Shadow popup_shadow;
  Stroke text_cursor;
  bool operator==(const Visuals&) const = default;
};

// The theme's complete visual settings.
Visuals dark_visuals();

// Gaps and margins, in points.
struct Spacing {
  ImVec2 item_spacing{10, 10};    // between neighbouring widgets
  ImVec2 button_padding{16, 8};   // inside buttons
  float interact_min_height = 32; // interactive widgets are at least this tall
  ImVec2 window_margin{20, 20};   // inside floating windows
  ImVec2 menu_margin{8, 8};       // inside menus
};
Spacing theme_spacing();

// The font files behind the proportional and monospace families, each with
// fallbacks merged in for the characters it lacks. The first existing file of
// a list is the family's main face.
struct FontSources {
  std::vector<std::string> proportional;
  std::vector<std::string> monospace;
};
FontSources default_font_sources();

// Installs the fonts, spacing and visuals into the current ImGui context,
// scaled by `scale` (DPI / 96; values at or below 0 count as 1). The body
// style becomes the default font. Returns false when no font file was found
// (ImGui's built-in font is used then, at the body size).
bool apply_theme(float scale, const FontSources& sources = default_font_sources());

float theme_scale();
// The font of a text style (never null after apply_theme).
ImFont* font(TextStyle style);
// The monospace digits of a pairing code at 44 points, rasterised at that
// size (drawn sharp, not scaled up from the body font).
ImFont* code_font();
// The font of a named text style, or null when no style has that name.
ImFont* named_font(std::string_view name);

}  // namespace vt::ui
