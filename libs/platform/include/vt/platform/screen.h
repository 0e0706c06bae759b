#pragma once
// The primary screen's work area and DPI, in place of the system's work-area
// and DPI queries. The work area is SDL's usable display bounds. The DPI is
// the system's logical DPI, the one that scales the desktop: on X11 the
// "Xft.dpi" resource, else the core screen's DPI (SDL reports none on many X
// servers); elsewhere SDL's display DPI. The SDL video subsystem must be
// initialised; window thread only. On Windows both come from the system: the
// work area of SystemParametersInfoW and GetDpiForSystem, SDL not needed.
#include <optional>

namespace vt::platform {

// The part of the primary screen not taken by panels, in physical pixels.
struct WorkArea {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WorkArea&) const = default;
};

struct ScreenMetrics {
  std::optional<WorkArea> work_area;  // absent when it cannot be read
  float dpi = 96.0f;                  // the screen's DPI; 96 when unknown
};

ScreenMetrics primary_screen_metrics();

}  // namespace vt::platform
