// The VNC window's held input and per-session state.
#include "app/active_session.h"
#include "keys/key_mapping.h"

namespace vt::app {

void release_pressed_keys(VncSessionWindow& window) {
  const auto send = [&](rfb::VncCommand c) {
    if (window.session) (void)window.session->commands.send(std::move(c));
  };
  // The releases name the keysyms their presses sent (the Control/Command
  // swap applied on the way out as for every key).
  const bool swap = window.computer.swap_control_command;
  for (const auto& r : rfb::release_all_keys(window.keys)) {
    send(rfb::VncCommand::Key{false, swap ? keys::swap_control_command(r.keysym) : r.keysym});
  }
  if (window.pointer.buttons != 0) {
    window.pointer.buttons = 0;
    if (const auto& p = window.pointer.last_position) send(rfb::VncCommand::Pointer{0, p->x, p->y});
  }
}

void reset_vnc_view_state(VncSessionWindow& window) {
  window.connected.reset();
  window.stats.reset();
  window.closed_text.reset();
  window.sign_in.reset();
  window.last_region.reset();
}

}  // namespace vt::app
