#pragma once
// Small questions about read-back pictures.
#include <cstdint>
#include <optional>

#include <SDL.h>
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

// A window's area as the X server's screen shows it (read from the root
// window, not from GL): the part of it that is on the screen, and where that
// part starts in the window (window pixels). None when it can't be read.
struct WindowOnScreen {
  app::RgbaPicture picture;
  int x = 0, y = 0;
};
std::optional<WindowOnScreen> grab_window(SDL_Window* window);
// The X window of an SDL window (for tools such as xdotool); none when it
// isn't one.
std::optional<unsigned long> x11_window(SDL_Window* window);

}  // namespace vt::gui_testing
