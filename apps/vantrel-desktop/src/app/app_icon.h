#pragma once
// The program's 256 x 256 icon as PNG bytes (made by scripts/make-icon.py).
#include <cstdint>
#include <span>

namespace vt::app {

std::span<const uint8_t> app_icon_png();

}  // namespace vt::app
