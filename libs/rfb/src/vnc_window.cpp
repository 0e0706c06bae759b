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

void release_pressed_keys(VncSessionWindow& window) {
  auto releases = release_all_keys(window.keys);
  if (window.session) {
    for (const auto& r : releases) window.session->commands.send(VncCommand::Key{false, r.keysym});
  }
  if (window.button_held) {
    window.button_held = false;
    if (window.last_pointer && window.session) {
      window.session->commands.send(VncCommand::Pointer{0, window.last_pointer->first, window.last_pointer->second});
    }
  }
}

void start_vnc_session(VncSessionWindow& window, std::optional<Credentials> credentials) {
  release_pressed_keys(window);
  if (window.session) window.session->close();
  if (credentials) {
    window.request.username = std::move(credentials->username);
    window.request.password = std::move(credentials->password);
  }
  window.session = spawn_vnc_session(window.request, window.repaint);
  window.server_name.reset();
  window.server_size.reset();
  window.last_stats.reset();
  window.error_text.reset();
  window.sign_in.reset();
  window.last_region.reset();
}

}  // namespace vt::rfb
