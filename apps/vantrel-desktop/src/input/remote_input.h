#pragma once
// Where a session view's remote input goes, whatever the protocol: the
// core's own small vocabulary (pointer position and buttons, whole wheel
// steps, keys as keysyms). One adapter per protocol turns it into that
// protocol's messages (session/input_adapters.h).
#include <cstdint>
#include <span>

#include "input/key_mapping.h"
#include "input/view_transform.h"

namespace vt::app {

// Where the remote input of a session view goes.
class RemoteInput {
 public:
  virtual ~RemoteInput() = default;
  // The pointer at remote pixel `at` with `buttons` held (kButtonPrimary, ...).
  virtual void pointer(RemotePoint at, uint8_t buttons) = 0;
  // Whole wheel steps turned at remote pixel `at` with `buttons` held.
  virtual void wheel(WheelSteps steps, RemotePoint at, uint8_t buttons) = 0;
  // One key as an X11 keysym.
  virtual void key(uint32_t keysym, bool down) = 0;
};

// Focus went from the window, or the session ends: a key-up for every held
// key (Control and Command swapped when `swap`), then the held buttons
// released at the last position. `out` applies the session's own rule on
// what may be sent; the held state is cleared either way.
void release_held_input(keys::KeyState& keys, PointerState& pointer, bool swap, RemoteInput& out);

// Sends key events in order.
void send_keys(std::span<const keys::KeyEvent> keys, RemoteInput& out);

// A keystroke: each modifier down in order, the key down and up, the
// modifiers up in reverse order.
void send_key_combo(std::span<const uint32_t> modifiers, uint32_t key, RemoteInput& out);

}  // namespace vt::app
