/*
 * Picks the window's first size in logical points from the screen's work area and DPI, or 1280 by
 * 800 when the screen can't tell.
 */
#include "shell/window_size.h"

#include <algorithm>

namespace vt::app {

LogicalSize initial_window_size(const platform::ScreenMetrics& screen) {
  const float scale = screen.dpi / 96.0f;
  // `!(scale > 0.0f)` also rejects a NaN scale.
  if (!screen.work_area || !(scale > 0.0f) || screen.work_area->right - screen.work_area->left <= 0) {
    return {1280.0f, 800.0f};
  }
  const float w = static_cast<float>(screen.work_area->right - screen.work_area->left);
  const float h = static_cast<float>(screen.work_area->bottom - screen.work_area->top);
  // Ninety percent of the work area, the height 40 points less, clamped to 480..1280 by 320..800;
  // a 1920 by 1040 area at 144 DPI (scale 1.5) gives 1152 by 584.
  return {std::max(std::min(0.9f * w / scale, 1280.0f), 480.0f),
          std::max(std::min(0.9f * h / scale - 40.0f, 800.0f), 320.0f)};
}

}  // namespace vt::app
