#pragma once
// The window's first size from the primary screen's work area and DPI.
#include "vt/platform/screen.h"

namespace vt::app {

struct LogicalSize {
  float width = 0, height = 0;  // logical points, not rounded
  bool operator==(const LogicalSize&) const = default;
};

inline constexpr LogicalSize kMinWindowSize{480.0f, 320.0f};

// 90% of the work area in points (the height less 40 for the title bar), at
// most 1280 x 800 and at least 480 x 320; 1280 x 800 when the work area is
// unknown or empty or the DPI is not above 0. Computed in 32-bit floats.
LogicalSize initial_window_size(const platform::ScreenMetrics& screen);

}  // namespace vt::app
