/*
 * Reports the usable area and logical DPI of display 0 through SDL, asking the X server directly
 * for the DPI when SDL runs on its x11 driver. A DPI that fails the plausibility check is dropped,
 * and the ScreenMetrics default is kept.
 */
#include "vt/platform/screen.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <SDL.h>

namespace vt::platform {
namespace {

// Rejects NaN, infinities and any value outside 24 to 960 DPI.
bool plausible(float dpi) { return std::isfinite(dpi) && dpi >= 24.0f && dpi <= 960.0f; }

// The X server's logical DPI: the "Xft.dpi" resource that desktops set for
// their scaling, else the core screen's pixels per inch (what "Xvfb -dpi"
// and Xorg's default of 96 give).
std::optional<float> x11_dpi() {
  // Opens its own short-lived connection on each call and closes it before returning.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<float> dpi;
  if (const char* resources = XResourceManagerString(display)) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    char* type = nullptr;
    XrmValue value{};
    // Only a String-typed resource is parsed; strtof gives 0 for text that is not a number, and
    // plausible rejects that.
    if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr &&
        type != nullptr && std::strcmp(type, "String") == 0) {
      const float v = std::strtof(value.addr, nullptr);
      if (plausible(v)) dpi = v;
    }
    if (db != nullptr) XrmDestroyDatabase(db);
  }
  if (!dpi) {
    const int screen = DefaultScreen(display);
    const int mm = DisplayWidthMM(display, screen);
    if (mm > 0) {
      // E.g. 1920 pixels across 508 mm gives 1920 × 25.4 / 508 = 96; the result is rounded to a
      // whole DPI.
      const float v = static_cast<float>(DisplayWidth(display, screen)) * 25.4f / static_cast<float>(mm);
      if (plausible(v)) dpi = std::round(v);
    }
  }
  XCloseDisplay(display);
  return dpi;
}

}  // namespace

ScreenMetrics primary_screen_metrics() {
  ScreenMetrics m;
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0 && r.h > 0) {
    // WorkArea takes right and bottom edges, not a size: x 0 with w 1920 gives right 1920.
    m.work_area = WorkArea{r.x, r.y, r.x + r.w, r.y + r.h};
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  // On x11, SDL's DPI is never used, even when the X query finds nothing.
  if (driver != nullptr && std::string_view(driver) == "x11") {
    if (auto dpi = x11_dpi()) m.dpi = *dpi;
    return m;
  }
  float ddpi = 0, hdpi = 0, vdpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) == 0 && plausible(hdpi)) m.dpi = hdpi;
  return m;
}

}  // namespace vt::platform
