#pragma once
// The keys a session window holds pressed on the remote side (`KeyState`),
// so that every release names the keysym its press sent, and the releases
// of all of them when the window lets go.
#include <cstdint>
#include <map>
#include <vector>

namespace vt::rfb {

// The pressed keys of a session window.
struct KeyState {
  struct Held {
    bool keysym_sent = false;
    uint32_t keysym = 0;
  };
  std::map<uint16_t, Held> pressed;  // by scancode
  bool caps_lock = false;
};

struct KeyRelease {
  uint32_t keysym = 0;
  bool down = false;
  bool operator==(const KeyRelease&) const = default;
};

// A key-up for every pressed key whose keysym was sent, in scancode order;
// empties the map.
std::vector<KeyRelease> release_all_keys(KeyState& keys);

}  // namespace vt::rfb
