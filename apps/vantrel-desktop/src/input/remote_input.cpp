#include "input/remote_input.h"

namespace vt::app {

void release_held_input(keys::KeyState& keys, PointerState& pointer, bool swap, RemoteInput& out) {
  for (const keys::KeyEvent& k : keys::release_all_keys(keys)) {
    out.key(swap ? keys::swap_control_command(k.keysym) : k.keysym, false);
  }
  if (pointer.buttons != 0) {
    pointer.buttons = 0;
    if (const auto p = pointer.last_position) out.pointer(*p, 0);
  }
}

void send_keys(std::span<const keys::KeyEvent> keys, RemoteInput& out) {
  for (const keys::KeyEvent& k : keys) out.key(k.keysym, k.down);
}

}  // namespace vt::app
