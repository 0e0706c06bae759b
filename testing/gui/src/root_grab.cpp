/*
 * Captures what the X server shows on screen rather than what the app rendered itself. grab_root
 * reads a rectangle of the root window over its own X connection and converts it to RGBA;
 * grab_window finds the SDL window's X window, asks the server for its position and size, clips
 * that to the screen and grabs the visible part.
 */
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vt/gui_testing/pixels.h"

namespace vt::gui_testing {

std::optional<app::RgbaPicture> grab_root(int x, int y, int w, int h) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });  // a failed read is a missing picture
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
  std::optional<app::RgbaPicture> out;
  // Only 32-bit pixels are converted; other layouts give no picture. Rows are read with the
  // image's bytes_per_line stride, which can exceed 4·w.
  if (image != nullptr && image->bits_per_pixel == 32) {
    app::RgbaPicture pic;
    pic.width = static_cast<uint64_t>(w);
    pic.height = static_cast<uint64_t>(h);
    pic.pixels.resize(pic.width * pic.height * 4);
    for (int row = 0; row < h; ++row) {
      const auto* src = reinterpret_cast<const uint8_t*>(image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line);
      uint8_t* dst = &pic.pixels[static_cast<std::size_t>(row) * pic.width * 4];
      for (int col = 0; col < w; ++col, src += 4, dst += 4) {  // B, G, R, unused on a little-endian server
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
    out = std::move(pic);
  }
  // XDestroyImage frees the image and its pixel data; the connection is closed on every path once
  // it has opened.
  if (image != nullptr) XDestroyImage(image);
  XCloseDisplay(d);
  return out;
}

std::optional<unsigned long> x11_window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  return info.info.x11.window;
}

std::optional<WindowOnScreen> grab_window(SDL_Window* window) {
  const auto id = x11_window(window);
  if (!id) return std::nullopt;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  // The window's place and size as the X server has them, not as SDL heard.
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = 0;
  const bool known = XGetWindowAttributes(d, *id, &a) != 0 &&
                     XTranslateCoordinates(d, *id, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
  const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  if (!known) return std::nullopt;
  // Example: a window at x −50, 300 wide, on a 1920-wide screen gives left 0 and right 250, and
  // the returned offset says picture column 0 is window column 50.
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + a.width, screen_w), bottom = std::min(y + a.height, screen_h);
  // A window wholly off screen gives no picture.
  if (right <= left || bottom <= top) return std::nullopt;
  auto picture = grab_root(left, top, right - left, bottom - top);
  if (!picture) return std::nullopt;
  return WindowOnScreen{std::move(*picture), left - x, top - y};
}

}  // namespace vt::gui_testing
