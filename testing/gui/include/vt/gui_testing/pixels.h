#pragma once
// Small questions about read-back pictures.
#include <cstdint>
#include <optional>

#include <imgui.h>

#include "headless/picture.h"

namespace vt::gui_testing {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

Rgb pixel_at(const app::RgbaPicture& pic, int x, int y);
// How many pixels inside [min, max) are within `tolerance` of `color` in every channel.
int count_near(const app::RgbaPicture& pic, ImVec2 min, ImVec2 max, Rgb color, int tolerance = 2);
// The colour `fg` (premultiplied) gives over an opaque `bg`.
Rgb over(uint8_t r, uint8_t g, uint8_t b, uint8_t a, Rgb bg);

// The root window's pixels in a rectangle (X coordinates), read in this
// process from the display in DISPLAY; none when it can't be read.
std::optional<app::RgbaPicture> grab_root(int x, int y, int w, int h);

}  // namespace vt::gui_testing
