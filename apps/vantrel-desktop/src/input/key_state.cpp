/*
 * Releases every held key of a session window and clears the map; silent presses get no release.
 */
#include "input/key_state.h"

namespace vt::keys {

std::vector<KeyEvent> release_all_keys(KeyState& keys) {
  std::vector<KeyEvent> out;
  for (const auto& [scancode, held] : keys.pressed) {
    if (held.keysym_sent) out.push_back(KeyEvent{held.keysym, false});
  }
  keys.pressed.clear();
  return out;
}

}  // namespace vt::keys
