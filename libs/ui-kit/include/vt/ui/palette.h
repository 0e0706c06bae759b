#pragma once
// The colours of the window's one dark theme.
//
// Colours are 8-bit sRGB. A colour with alpha below 255 is given as
// premultiplied RGBA bytes: white at alpha a is (a, a, a, a), black at alpha a
// is (0, 0, 0, a). Dear ImGui keeps straight (non-premultiplied) colours and
// blends them with source alpha, so `straight` divides the colour channels by
// the alpha: drawing the straight colour over a background gives exactly what
// the premultiplied colour would.
#include <cstdint>

#include <imgui.h>

namespace vt::ui {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;  // premultiplied
  constexpr bool operator==(const Rgba&) const = default;
};

constexpr Rgba rgb(uint32_t hex) {
  return {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), 255};
}
constexpr Rgba white_alpha(uint8_t a) { return {a, a, a, a}; }
constexpr Rgba black_alpha(uint8_t a) { return {0, 0, 0, a}; }

// The straight colour ImGui keeps for a premultiplied one (fully transparent
// stays transparent black).
ImVec4 straight(Rgba c);
// The same packed as ImGui's 32-bit colour (alpha not scaled by style.Alpha).
ImU32 straight_u32(Rgba c);
// The premultiplied bytes of an ImGui straight colour, rounded to nearest.
Rgba premultiplied(const ImVec4& c);

namespace palette {
inline constexpr Rgba kText = rgb(0xF5F5F7);
inline constexpr Rgba kWeakText = rgb(0x98989C);
inline constexpr Rgba kDim = rgb(0x5C5C60);
inline constexpr Rgba kError = rgb(0xFF6961);
inline constexpr Rgba kBright = rgb(0xEBEBEB);
inline constexpr Rgba kRing = rgb(0x969696);
inline constexpr Rgba kFieldBackground = rgb(0x0A0A0A);
inline constexpr Rgba kPanel = rgb(0x000000);
inline constexpr Rgba kWindow = {28, 28, 30, 235};
inline constexpr Rgba kFill20 = white_alpha(20);
inline constexpr Rgba kFill36 = white_alpha(36);
inline constexpr Rgba kFill56 = white_alpha(56);
inline constexpr Rgba kLine46 = white_alpha(46);
inline constexpr Rgba kLine80 = white_alpha(80);
inline constexpr Rgba kSelection = white_alpha(90);
inline constexpr Rgba kWhite = rgb(0xFFFFFF);
inline constexpr Rgba kBlack = rgb(0x000000);
// The computer editor's hints.
inline constexpr Rgba kHint = rgb(0x98989C);
}  // namespace palette

}  // namespace vt::ui
