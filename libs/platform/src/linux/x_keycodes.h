#pragma once
// The X key codes of a PC keyboard on an X server with evdev key codes (the
// default of Xorg, Xvfb and Xvnc): the Linux input code plus 8.
#include <cstdint>

namespace vt::platform {

// The X key code of a set-1 scancode, 0 when none.
uint32_t xkb_keycode_for_scancode(uint16_t scancode);

}  // namespace vt::platform
