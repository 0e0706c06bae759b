// The UI fonts on Linux: Inter and DejaVu from their Debian packages.
#include "vt/ui/theme.h"

namespace vt::ui {

FontSources default_font_sources() {
  return {
      {"/usr/share/fonts/opentype/inter/Inter-Regular.otf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
  };
}

}  // namespace vt::ui
