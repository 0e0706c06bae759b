/*
 * Installs the theme into the current ImGui context and keeps, in the file-wide g_theme, what the
 * accessors need. apply_theme clears the font atlas and adds one font per text style from its
 * family's files at points times scale. A family with no file falls back to ImGui's built-in font.
 * It then adds the large code font, builds the atlas, fills a fresh style from dark_visuals
 * through `straight`, scales it and replaces the context's style. font, code_font and named_font
 * only read g_theme, so they return their fallbacks until apply_theme has run.
 */
#include "vt/ui/theme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "vt/base/files.h"
#include "vt/base/log.h"
#include "vt/base/utf8.h"

namespace vt::ui {
namespace {

// Listed in TextStyle order, because a style's enum value indexes both this array and
// g_theme.fonts.
constexpr std::array<TextStyleSpec, 6> kTextStyles{{
    {TextStyle::Heading, "Heading", 26.0f, false},
    {TextStyle::Title, "Title", 18.0f, false},
    {TextStyle::Body, "Body", 14.0f, false},
    {TextStyle::Button, "Button", 14.0f, false},
    {TextStyle::Small, "Small", 11.5f, false},
    {TextStyle::Monospace, "Monospace", 13.0f, true},
}};

struct ThemeState {
  float scale = 1.0f;
  // Null until apply_theme sets every entry; until then font() falls back to ImGui's current font.
  std::array<ImFont*, kTextStyles.size()> fonts{};
  ImFont* code = nullptr;
};
ThemeState g_theme;

constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1 (accented letters, "×", "·")
    0x0100, 0x017F,  // Latin Extended-A
    0x2010, 0x205E,  // General punctuation ("—", "…", quotes, bullet)
    0x20A0, 0x20CF,  // currency
    0x2190, 0x21FF,  // arrows ("→")
    0x2212, 0x2212,  // minus
    0x2300, 0x23FF,  // technical symbols (⌘, ⏏)
    0x25A0, 0x25FF,  // geometric shapes
    0x2713, 0x2717,  // check and cross marks
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
// The pairing code's digits, drawn large: a few glyphs keep the atlas small.
constexpr ImWchar kCodeGlyphRanges[] = {0x0020, 0x0020, 0x0030, 0x0039, 0};
// In points; apply_theme multiplies it by the scale, giving for example 88 pixels at scale 2.
constexpr float kCodeSize = 44.0f;

// Both fills take the same colour. The radius 10 is what apply_theme uses for frames, grabs,
// scrollbars, child windows and tabs.
WidgetVisuals widget(Rgba fill, Stroke outline, Stroke text) { return {fill, fill, outline, text, 10.0f}; }

// The bytes of the font files, each read once per theme. Read through our own
// file layer (wide names on Windows): Dear ImGui's own opening of a file takes
// the name in the ANSI code page there, which loses a folder such as
// "C:\\Users\\Jürgen\\日本".
class FontFiles {
 public:
  const std::string* bytes(const std::string& name) {
    // try_emplace adds an entry only on a name's first request, so each file is read at most once.
    // A missing or empty file stays null and is not retried.
    auto [it, added] = files_.try_emplace(name);
    if (added) {
      auto data = base::read_file(base::path_from_utf8(name));
      if (data && !data->empty()) it->second = std::move(*data);
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<std::string>> files_;
};

ImFont* add_family(ImFontAtlas* atlas, FontFiles& files, const std::vector<std::string>& names, float pixels,
                   const ImWchar* ranges = kGlyphRanges) {
  ImFont* font = nullptr;
  for (const auto& name : names) {
    const std::string* data = files.bytes(name);
    // A file is skipped when it could not be read, or when it is larger than the int size that
    // AddFontFromMemoryTTF takes.
    if (data == nullptr || data->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) continue;
    ImFontConfig cfg;
    // The first face that loads becomes the family's font, and each later one is merged into it
    // for the glyphs it lacks. If adding a face returns null, `font` stays null and the next file
    // becomes the main face.
    cfg.MergeMode = font != nullptr;
    cfg.OversampleH = 3;
    cfg.OversampleV = 1;
    // The atlas keeps and frees its copy (FontDataOwnedByAtlas) with its own allocator.
    cfg.FontDataOwnedByAtlas = true;
    // The atlas frees this data with ImGui's allocator, so the cached bytes are copied into
    // IM_ALLOC memory.
    void* copy = IM_ALLOC(data->size());
    std::memcpy(copy, data->data(), data->size());
    ImFont* added = atlas->AddFontFromMemoryTTF(copy, static_cast<int>(data->size()), pixels, &cfg, ranges);
    if (font == nullptr) font = added;
  }
  return font;
}

}  // namespace

std::span<const TextStyleSpec> text_styles() { return kTextStyles; }

Visuals dark_visuals() {
  using namespace palette;
  Visuals v;
  v.dark_mode = true;
  v.noninteractive = widget(kFill20, {1.0f, kLine46}, {1.0f, kWeakText});
  v.inactive = widget(kFill20, {1.0f, kLine46}, {1.0f, kText});
  v.hovered = widget(kFill36, {1.0f, kLine80}, {1.5f, kText});
  v.active = widget(kFill56, {1.0f, kWhite}, {2.0f, kText});
  v.open = v.active;
  v.selection_bg = kSelection;
  v.selection_stroke = {1.0f, kWhite};
  v.hyperlink = kText;
  v.faint_bg = kFill20;
  v.field_bg = kFieldBackground;
  v.code_bg = kFill20;
  v.warn_text = kText;
  v.error_text = kError;
  v.window_rounding = 18.0f;
  v.window_fill = kWindow;
  v.window_stroke = {1.0f, kLine46};
  v.window_shadow = {0, 12, 40, 0, black_alpha(160)};
  v.menu_rounding = 10.0f;
  v.panel_fill = kPanel;
  v.popup_shadow = {0, 6, 20, 0, black_alpha(140)};
  v.text_cursor = {2.0f, kWhite};
  return v;
}

Spacing theme_spacing() { return Spacing{}; }

bool apply_theme(float scale, const FontSources& sources) {
  // !(scale > 0) also catches NaN, so zero, negative, NaN and infinite scales all become 1.
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  g_theme.scale = scale;
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  // Drops the fonts of any earlier call, so a second apply_theme rebuilds the atlas instead of
  // adding to it.
  atlas->Clear();
  bool found = true;
  // One cache for the whole call, so a file named in both families is read once.
  FontFiles files;
  for (std::size_t i = 0; i < kTextStyles.size(); ++i) {
    const auto& spec = kTextStyles[i];
    // The size in pixels is points times scale: Body at scale 1.5 is 21 pixels.
    ImFont* f = add_family(atlas, files, spec.monospace ? sources.monospace : sources.proportional, spec.size * scale);
    if (f == nullptr) {
      found = false;
      ImFontConfig cfg;
      // The built-in font gets a whole pixel size: Small (11.5 points) at scale 1.5 gives 17.25,
      // rounded to 17.
      cfg.SizePixels = std::round(spec.size * scale);
      f = atlas->AddFontDefault(&cfg);
    }
    g_theme.fonts[i] = f;
  }
  g_theme.code = add_family(atlas, files, sources.monospace, kCodeSize * scale, kCodeGlyphRanges);
  // Without any monospace file, the code digits use the Monospace style's font, which may itself
  // be the built-in one.
  if (g_theme.code == nullptr) g_theme.code = g_theme.fonts[static_cast<std::size_t>(TextStyle::Monospace)];
  // Built now, so sizes and glyphs are known before the first frame; the
  // renderer uploads the atlas when it starts.
  atlas->Build();
  io.FontDefault = g_theme.fonts[static_cast<std::size_t>(TextStyle::Body)];
  if (!found) base::log_error("no UI font found; using the built-in font");

  const Visuals v = dark_visuals();
  const Spacing sp = theme_spacing();
  // A fresh style on each call, so values from an earlier call or from other code do not carry
  // over. Every size below is in points until ScaleAllSizes.
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = sp.item_spacing;
  style.ItemInnerSpacing = ImVec2(8, 6);
  style.FramePadding = sp.button_padding;
  style.WindowPadding = sp.window_margin;
  style.FrameRounding = v.inactive.rounding;
  style.GrabRounding = v.inactive.rounding;
  style.ScrollbarRounding = v.inactive.rounding;
  style.ChildRounding = v.inactive.rounding;
  style.PopupRounding = v.menu_rounding;
  style.WindowRounding = v.window_rounding;
  style.TabRounding = v.inactive.rounding;
  style.WindowBorderSize = v.window_stroke.width;
  style.PopupBorderSize = v.window_stroke.width;
  style.FrameBorderSize = v.inactive.outline.width;
  style.ChildBorderSize = 1.0f;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = straight(v.inactive.text.color);
  c[ImGuiCol_TextDisabled] = straight(v.noninteractive.text.color);
  // Plain windows are opaque black, while popups use the translucent window fill: {28, 28, 30,
  // 235} becomes about (0.12, 0.12, 0.13, 0.92).
  c[ImGuiCol_WindowBg] = straight(v.panel_fill);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = straight(v.window_fill);
  c[ImGuiCol_Border] = straight(v.inactive.outline.color);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = straight(v.field_bg);
  c[ImGuiCol_FrameBgHovered] = straight(v.field_bg);
  c[ImGuiCol_FrameBgActive] = straight(v.field_bg);
  c[ImGuiCol_TitleBg] = straight(v.window_fill);
  c[ImGuiCol_TitleBgActive] = straight(v.window_fill);
  c[ImGuiCol_TitleBgCollapsed] = straight(v.window_fill);
  c[ImGuiCol_MenuBarBg] = straight(v.faint_bg);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = straight(v.hovered.bg_fill);
  c[ImGuiCol_ScrollbarGrabHovered] = straight(v.active.bg_fill);
  c[ImGuiCol_ScrollbarGrabActive] = straight(v.active.bg_fill);
  c[ImGuiCol_CheckMark] = straight(v.inactive.text.color);
  c[ImGuiCol_SliderGrab] = straight(v.active.bg_fill);
  c[ImGuiCol_SliderGrabActive] = straight(v.active.outline.color);
  // Buttons, headers and tabs share one scheme: the inactive, hovered and active fills, which are
  // white at alpha 20, 36 and 56.
  for (auto [base, hov, act] : {std::array{ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive},
                                std::array{ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive},
                                std::array{ImGuiCol_Tab, ImGuiCol_TabHovered, ImGuiCol_TabActive}}) {
    c[base] = straight(v.inactive.bg_fill);
    c[hov] = straight(v.hovered.bg_fill);
    c[act] = straight(v.active.bg_fill);
  }
  c[ImGuiCol_TabUnfocused] = straight(v.inactive.bg_fill);
  c[ImGuiCol_TabUnfocusedActive] = straight(v.active.bg_fill);
  c[ImGuiCol_Separator] = straight(v.inactive.outline.color);
  c[ImGuiCol_SeparatorHovered] = straight(v.hovered.outline.color);
  c[ImGuiCol_SeparatorActive] = straight(v.active.outline.color);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = straight(v.hovered.outline.color);
  c[ImGuiCol_ResizeGripActive] = straight(v.active.outline.color);
  c[ImGuiCol_TextSelectedBg] = straight(v.selection_bg);
  c[ImGuiCol_NavHighlight] = straight(v.inactive.text.color);
  c[ImGuiCol_TableRowBgAlt] = straight(v.faint_bg);
  c[ImGuiCol_TableBorderLight] = straight(v.inactive.outline.color);
  c[ImGuiCol_TableBorderStrong] = straight(v.inactive.outline.color);
  c[ImGuiCol_ModalWindowDimBg] = straight(black_alpha(120));

  // Runs once, after every point value is set, turning them into pixels: a window rounding of 18
  // becomes 36 at scale 2.
  style.ScaleAllSizes(scale);
  // Replaces the context's whole style, so nothing set there before survives.
  ImGui::GetStyle() = style;
  return found;
}

float theme_scale() { return g_theme.scale; }

ImFont* code_font() { return g_theme.code != nullptr ? g_theme.code : font(TextStyle::Monospace); }

ImFont* font(TextStyle style) {
  ImFont* f = g_theme.fonts[static_cast<std::size_t>(style)];
  // Before apply_theme, or for a slot still null, this returns the font ImGui is currently using.
  return f != nullptr ? f : ImGui::GetFont();
}

ImFont* named_font(std::string_view name) {
  for (std::size_t i = 0; i < kTextStyles.size(); ++i) {
    // Names must match exactly, so "title" finds nothing.
    if (kTextStyles[i].name == name) return font(kTextStyles[i].style);
  }
  return nullptr;
}

}  // namespace vt::ui
