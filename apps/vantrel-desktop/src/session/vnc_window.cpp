// The VNC window's held input and per-session state.
#include "session/active_session.h"
#include "views/input_adapters.h"

namespace vt::app {

void release_pressed_keys(VncSessionWindow& window) {
  // The releases name the keysyms their presses sent (the Control/Command
  // swap applied on the way out as for every key).
  RfbInput input(window);
  release_held_input(window.keys, window.pointer, window.computer.swap_control_command, input);
}

void reset_vnc_view_state(VncSessionWindow& window) {
  window.connected.reset();
  window.stats.reset();
  window.closed_text.reset();
  window.sign_in.reset();
  window.last_region.reset();
}

}  // namespace vt::app
