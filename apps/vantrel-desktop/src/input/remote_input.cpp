/*
 * Passes key events and combos to a RemoteInput in order, and releases held keys and buttons when
 * focus goes.
 */
#include "input/remote_input.h"

namespace vt::app {

void release_held_input(keys::KeyState& keys, PointerState& pointer, bool swap, RemoteInput& out) {
  for (const keys::KeyEvent& k : keys::release_all_keys(keys)) {
    out.key(swap ? keys::swap_control_command(k.keysym) : k.keysym, false);
  }
  // Buttons go up in one pointer message at the last mapped position; with no position known, the
  // mask is still cleared.
  if (pointer.buttons != 0) {
    pointer.buttons = 0;
    if (const auto p = pointer.last_position) out.pointer(*p, 0);
  }
}

void send_keys(std::span<const keys::KeyEvent> keys, RemoteInput& out) {
  for (const keys::KeyEvent& k : keys) out.key(k.keysym, k.down);
}

void send_key_combo(std::span<const uint32_t> modifiers, uint32_t key, RemoteInput& out) {
  send_keys(keys::build_key_combo(modifiers, key), out);
}

}  // namespace vt::app
