/*
 * Converts between the palette's premultiplied bytes and ImGui's straight float colours.
 */
#include "vt/ui/palette.h"

#include <cmath>

namespace vt::ui {

ImVec4 straight(Rgba c) {
  if (c.a == 0) return ImVec4(0, 0, 0, 0);
  const float a = static_cast<float>(c.a);
  // Colour bytes divided by alpha land in 0 to 1: white_alpha(20) becomes (1, 1, 1, 20/255).
  return ImVec4(static_cast<float>(c.r) / a, static_cast<float>(c.g) / a, static_cast<float>(c.b) / a, a / 255.0f);
}

ImU32 straight_u32(Rgba c) { return ImGui::ColorConvertFloat4ToU32(straight(c)); }

Rgba premultiplied(const ImVec4& c) {
  auto byte = [](float v) {
    const float clamped = v < 0 ? 0 : (v > 255 ? 255 : v);
    return static_cast<uint8_t>(std::lround(clamped));
  };
  const float a = c.w * 255.0f;
  return {byte(c.x * a), byte(c.y * a), byte(c.z * a), byte(a)};
}

}  // namespace vt::ui
