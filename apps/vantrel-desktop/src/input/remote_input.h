#pragma once
// Where a session view's remote input goes, whatever the protocol: one
// adapter per protocol turns it into that protocol's messages.
#include <cstdint>
#include <span>

#include "input/key_mapping.h"
#include "input/view_transform.h"
#include "vt/proto/input.h"

namespace vt::app {

// Where the remote input of a session view goes.
class RemoteInput {
 public:
  virtual ~RemoteInput() = default;
  // The pointer at remote pixel `at` with `buttons` held (1 primary, 2 middle, 4 secondary).
  virtual void pointer(RemotePoint at, uint8_t buttons) = 0;
  // One scroll event of `map_wheel_to_scroll`, turned at remote pixel `at`
  // with `buttons` held; `scale` is the view's points per remote pixel.
  virtual void scroll(const proto::WireInputEvent& steps, RemotePoint at, uint8_t buttons, float scale) = 0;
  // One key as an X11 keysym.
  virtual void key(uint32_t keysym, bool down) = 0;
};

// Focus went from the window: a key-up for every held key (Control and
// Command swapped when `swap`), then the held buttons released at the last
// position. `out` applies the session's own rule on what may be sent.
void release_held_input(keys::KeyState& keys, PointerState& pointer, bool swap, RemoteInput& out);

// Sends a frame's mapped keys in order.
void send_keys(std::span<const keys::KeyEvent> keys, RemoteInput& out);

}  // namespace vt::app
