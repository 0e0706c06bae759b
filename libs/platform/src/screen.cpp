#include "vt/platform/screen.h"

#include <cmath>

#include <SDL.h>

namespace vt::platform {

ScreenMetrics primary_screen_metrics() {
  ScreenMetrics m;
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0 && r.h > 0) {
    m.work_area = WorkArea{r.x, r.y, r.x + r.w, r.y + r.h};
  }
  // The diagonal DPI comes from the screen's physical size, which X servers
  // often invent; the horizontal one is what "Xft.dpi" and -dpi set.
  float ddpi = 0, hdpi = 0, vdpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) == 0 && std::isfinite(hdpi) && hdpi >= 24.0f && hdpi <= 960.0f) {
    m.dpi = hdpi;
  }
  return m;
}

}  // namespace vt::platform
