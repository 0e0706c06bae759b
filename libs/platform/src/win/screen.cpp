// The primary screen on Windows: the system's work area and DPI.
#include <windows.h>

#include "vt/platform/screen.h"

namespace vt::platform {

ScreenMetrics primary_screen_metrics() {
  ScreenMetrics m;
  RECT r{};
  if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0) && r.right > r.left && r.bottom > r.top) {
    m.work_area = WorkArea{r.left, r.top, r.right, r.bottom};
  }
  const UINT dpi = ::GetDpiForSystem();
  if (dpi >= 24 && dpi <= 960) m.dpi = static_cast<float>(dpi);
  return m;
}

}  // namespace vt::platform
