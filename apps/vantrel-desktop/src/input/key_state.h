#pragma once
// The keys a session window holds pressed on the remote side (`KeyState`),
// so that every release names the keysym its press sent, and the releases
// of all of them when the window lets go. Host and VNC sessions alike send
// keys as keysym presses and releases (`KeyEvent`).
#include <cstdint>
#include <map>
#include <vector>

namespace vt::keys {

// The pressed keys of a session window.
struct KeyState {
  struct Held {
    bool keysym_sent = false;
    uint32_t keysym = 0;
  };
  std::map<uint16_t, Held> pressed;  // by scancode
  bool caps_lock = false;
};

// One keysym event: a press (`down`) or a release.
struct KeyEvent {
  uint32_t keysym = 0;
  bool down = false;
  bool operator==(const KeyEvent&) const = default;
};

// A key-up for every pressed key whose keysym was sent, in scancode order;
// empties the map and keeps the Caps Lock state.
std::vector<KeyEvent> release_all_keys(KeyState& keys);

}  // namespace vt::keys
