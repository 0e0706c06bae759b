/*
 * Turns each held key whose keysym was sent into a release event, then empties the key state.
 */
#include "vt/rfb/vnc_window.h"

namespace vt::rfb {

std::vector<KeyRelease> release_all_keys(KeyState& keys) {
  std::vector<KeyRelease> out;
  for (const auto& [scancode, held] : keys.pressed) {
    if (held.keysym_sent) out.push_back(KeyRelease{held.keysym, false});
  }
  keys.pressed.clear();
  return out;
}

}  // namespace vt::rfb
