/*
 * Tests for the theme. Each fixture test gets a fresh ImGui context, because apply_theme writes
 * into the current context's style and font atlas. The tests check: style colours against palette
 * values in premultiplied form, the dark Visuals table, spacing and font sizes at two scales,
 * glyph coverage, fonts loaded from a non-ASCII folder, and full Unicode uppercasing.
 */
#include "vt/ui/theme.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vt/base/utf8.h"
#include "vt/testing/temp_dir.h"
#include "vt/ui/palette.h"
#include "vt/ui/widgets.h"

namespace vt::ui {
namespace {

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(ctx_); }
  // The context created in SetUp is destroyed in TearDown, so no style or font state carries over
  // between tests.
  ImGuiContext* ctx_ = nullptr;
};

// ImGui stores the colours straight; the expected values are premultiplied. For example, Border
// {46, 46, 46, 46} is white at alpha 46.
TEST_F(ThemeTest, StyleColoursAreThePaletteConvertedFromPremultiplied) {
  ASSERT_TRUE(apply_theme(1.0f));
  const ImGuiStyle& st = ImGui::GetStyle();
  struct Case {
    ImGuiCol col;
    Rgba expected;
  };
  const Case cases[] = {
      {ImGuiCol_Text, {0xF5, 0xF5, 0xF7, 255}},
      {ImGuiCol_TextDisabled, {0x98, 0x98, 0x9C, 255}},
      {ImGuiCol_WindowBg, {0, 0, 0, 255}},
      {ImGuiCol_PopupBg, {28, 28, 30, 235}},
      {ImGuiCol_Border, {46, 46, 46, 46}},
      {ImGuiCol_FrameBg, {0x0A, 0x0A, 0x0A, 255}},
      {ImGuiCol_Button, {20, 20, 20, 20}},
      {ImGuiCol_ButtonHovered, {36, 36, 36, 36}},
      {ImGuiCol_ButtonActive, {56, 56, 56, 56}},
      {ImGuiCol_Header, {20, 20, 20, 20}},
      {ImGuiCol_TextSelectedBg, {90, 90, 90, 90}},
      {ImGuiCol_TableRowBgAlt, {20, 20, 20, 20}},
  };
  for (const auto& c : cases) {
    // Streaming the colour's name makes a failure identify which entry differs.
    EXPECT_EQ(premultiplied(st.Colors[c.col]), c.expected) << ImGui::GetStyleColorName(c.col);
  }
}

TEST_F(ThemeTest, PaletteAndVisualsTable) {
  const Visuals v = dark_visuals();
  EXPECT_TRUE(v.dark_mode);
  EXPECT_EQ(v.noninteractive.bg_fill, white_alpha(20));
  EXPECT_EQ(v.inactive.weak_bg_fill, white_alpha(20));
  EXPECT_EQ(v.hovered.bg_fill, white_alpha(36));
  EXPECT_EQ(v.active.bg_fill, white_alpha(56));
  EXPECT_EQ(v.noninteractive.outline, (Stroke{1, {46, 46, 46, 46}}));
  EXPECT_EQ(v.hovered.outline, (Stroke{1, {80, 80, 80, 80}}));
  EXPECT_EQ(v.active.outline, (Stroke{1, {255, 255, 255, 255}}));
  EXPECT_EQ(v.noninteractive.text, (Stroke{1, rgb(0x98989C)}));
  EXPECT_EQ(v.inactive.text, (Stroke{1, rgb(0xF5F5F7)}));
  EXPECT_EQ(v.hovered.text, (Stroke{1.5f, rgb(0xF5F5F7)}));
  EXPECT_EQ(v.active.text, (Stroke{2, rgb(0xF5F5F7)}));
  EXPECT_EQ(v.open, v.active);
  for (const auto* w : {&v.noninteractive, &v.inactive, &v.hovered, &v.active, &v.open}) EXPECT_EQ(w->rounding, 10);
  EXPECT_EQ(v.selection_bg, white_alpha(90));
  EXPECT_EQ(v.error_text, rgb(0xFF6961));
  EXPECT_EQ(v.field_bg, rgb(0x0A0A0A));
  EXPECT_EQ(v.window_fill, (Rgba{28, 28, 30, 235}));
  EXPECT_EQ(v.window_rounding, 18);
  EXPECT_EQ(v.window_shadow, (Shadow{0, 12, 40, 0, black_alpha(160)}));
  EXPECT_EQ(v.popup_shadow, (Shadow{0, 6, 20, 0, black_alpha(140)}));
  EXPECT_EQ(v.menu_rounding, 10);
  EXPECT_EQ(v.panel_fill, rgb(0x000000));
  EXPECT_EQ(v.text_cursor, (Stroke{2, rgb(0xFFFFFF)}));
  // premultiplied <-> straight round trip for every alpha
  for (int a = 1; a <= 255; ++a) {
    const Rgba w = white_alpha(static_cast<uint8_t>(a));
    EXPECT_EQ(premultiplied(straight(w)), w);
  }
}

TEST_F(ThemeTest, SpacingAndFontsScaleWithTheDisplay) {
  // SCOPED_TRACE tags each failure with its scale. The second apply_theme runs in the same
  // context.
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    ASSERT_TRUE(apply_theme(scale));
    const ImGuiStyle& st = ImGui::GetStyle();
    EXPECT_FLOAT_EQ(st.ItemSpacing.x, 10 * scale);
    EXPECT_FLOAT_EQ(st.ItemSpacing.y, 10 * scale);
    EXPECT_FLOAT_EQ(st.FramePadding.x, 16 * scale);
    EXPECT_FLOAT_EQ(st.FramePadding.y, 8 * scale);
    EXPECT_FLOAT_EQ(st.WindowPadding.x, 20 * scale);
    EXPECT_FLOAT_EQ(st.FrameRounding, 10 * scale);
    EXPECT_FLOAT_EQ(st.WindowRounding, 18 * scale);
    EXPECT_FLOAT_EQ(st.PopupRounding, 10 * scale);
    EXPECT_FLOAT_EQ(theme_scale(), scale);
    // The six text styles at their sizes; the body style is the default.
    const float sizes[] = {26, 18, 14, 14, 11.5f, 13};
    ASSERT_EQ(text_styles().size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(font(text_styles()[i].style)->FontSize, sizes[i] * scale);
    // and the pairing code's digits at 44 points, a font of their own
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 7);
    EXPECT_FLOAT_EQ(code_font()->FontSize, 44 * scale);
    EXPECT_EQ(ImGui::GetIO().FontDefault, font(TextStyle::Body));
    ASSERT_NE(named_font("Title"), nullptr);
    EXPECT_FLOAT_EQ(named_font("Title")->FontSize, 18 * scale);
    // Only some names resolve: "Title" finds a font and "Proportional" returns null.
    EXPECT_EQ(named_font("Proportional"), nullptr);
  }
}

TEST_F(ThemeTest, FontsCoverTheTextsOfBothLanguages) {
  ASSERT_TRUE(apply_theme(1.0f));
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // Building the texture builds the atlas; glyphs can be looked up only after that.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  ASSERT_TRUE(io.Fonts->IsBuilt());
  // "×", "→", "—", "…", "•", Italian accents, "€", "⌘"
  const ImWchar needed[] = {0xD7, 0x2192, 0x2014, 0x2026, 0x2022, 0xE0, 0xE8, 0xE9, 0xEC, 0xF2, 0xF9,
                            0xC8, 0x20AC, 0x2318, 0x2713};
  for (auto style : {TextStyle::Body, TextStyle::Heading, TextStyle::Small, TextStyle::Monospace}) {
    // FindGlyphNoFallback returns null for a missing glyph instead of the fallback character, so
    // each EXPECT checks real coverage.
    for (ImWchar c : needed) EXPECT_NE(font(style)->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  }
}

// Font files in a folder whose name lies outside every ANSI code page (a
// Windows user "Jürgen" with the program under "日本"): the theme still draws
// with them, not with the built-in font.
TEST_F(ThemeTest, FontsLoadFromAFolderWithANonAsciiName) {
  testing::TempDir d;
  const auto folder = d.path() / base::path_from_utf8("J\u00fcrgen \u65e5\u672c") / "fonts";
  std::filesystem::create_directories(folder);
  auto copied = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
      const auto from = base::path_from_utf8(name);
      const auto to = folder / from.filename();
      // overwrite_existing is needed because both default source lists name the same fallback
      // file, so it is copied twice.
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
      out.push_back(base::utf8_from_path(to));
    }
    return out;
  };
  const FontSources system = default_font_sources();
  // Paths are passed as UTF-8 strings built from the copied files.
  const FontSources sources{copied(system.proportional), copied(system.monospace)};
  ASSERT_TRUE(apply_theme(1.0f, sources));
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // Builds the atlas before the glyph lookups.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  // The built-in font has no arrow; the merged fallback face has.
  EXPECT_NE(font(TextStyle::Body)->FindGlyphNoFallback(0x2192), nullptr);
  EXPECT_NE(font(TextStyle::Monospace)->FindGlyphNoFallback(0x2192), nullptr);
}

TEST(UpperCase, FollowsUnicodeRules) {
  EXPECT_EQ(upper_case("Paired Devices"), "PAIRED DEVICES");
  // Full case mapping can change the length: "ß" becomes "SS".
  EXPECT_EQ(upper_case("straße"), "STRASSE");
  EXPECT_EQ(upper_case("perché già"), "PERCHÉ GIÀ");
}

}  // namespace
}  // namespace vt::ui
