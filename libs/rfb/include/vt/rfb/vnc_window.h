#pragma once
// What the VNC session code needs of the window that shows a VNC session: its
// held keys (`KeyState`), the connect request every restart is made from, and
// the view state of the current session. The window (its view, toolbar and
// renderer) builds on this record; the two operations here restart a session
// and release held input.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/rfb/error.h"
#include "vt/rfb/events.h"
#include "vt/rfb/framebuffer.h"
#include "vt/rfb/vnc_session.h"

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

// The sign-in form the view shows after `NeedsCredentials`.
struct SignInForm {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct ServerSize {
  uint16_t width = 0;
  uint16_t height = 0;
};

// The window state of one VNC session, as far as the session code uses it.
struct VncSessionWindow {
  std::optional<VncSession> session;
  VncParams request;  // every restart is made from it
  RepaintHook repaint;
  KeyState keys;
  std::optional<std::pair<uint16_t, uint16_t>> last_pointer;
  bool button_held = false;
  // View state of the current session, cleared by `start_vnc_session`.
  std::optional<std::string> server_name;
  std::optional<ServerSize> server_size;
  std::optional<RfbStats> last_stats;
  std::optional<std::string> error_text;
  std::optional<SignInForm> sign_in;
  std::optional<PixelRect> last_region;
};

struct Credentials {
  std::string username;
  std::string password;
};

// Sends the releases of all held keys and of a held pointer button over the
// session's command channel (failed sends are ignored).
void release_pressed_keys(VncSessionWindow& window);

// Releases held input, closes the current session (waiting for its thread),
// takes new credentials into the connect request when given, starts a new
// session from the request and clears the view state of the old one.
void start_vnc_session(VncSessionWindow& window, std::optional<Credentials> credentials = std::nullopt);

}  // namespace vt::rfb
