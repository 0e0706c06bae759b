#pragma once
// The state of one VNC session window and what the window does with the
// session: the session's events turned into state, what it may send, the
// clipboard's exchange, the release of held input, the region of interest,
// and what a restart clears.
// Session control drains the events into the record before each frame; the
// VNC view draws from it and only fills in its own members.
//
// Everything here runs on the window's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "input/view_transform.h"
#include "render/cursor_cache.h"
#include "session/session_plan.h"
#include "session/view_state.h"
#include "text/text_tables.h"
#include "vt/rfb/vnc_session.h"
#include "vt/store/computer.h"

namespace vt::app {

// The VNC sign-in form.
struct SignInForm {
  std::string user_name;
  std::string password;
  rfb::CredentialKind kind = rfb::CredentialKind::Password;
  bool remember = true;
  bool wrong_credentials = false;
};

// What the VNC view shows of a connected session.
struct VncConnected {
  std::string name;
  uint16_t width = 0, height = 0;
};

// The state of one VNC session window: the view's state and the VNC
// session's own. A restart clears the per-session part
// (`reset_vnc_view_state`).
struct VncSessionWindow : SessionViewState {
  store::Computer computer;
  VncConnectRequest request;
  std::optional<rfb::VncSession> session;  // absent only in tests
  // Per session, cleared by a restart (with `closed_text`).
  std::optional<VncConnected> connected;
  std::optional<rfb::RfbStats> stats;
  std::optional<SignInForm> sign_in;  // set: the sign-in form is up
  std::optional<rfb::PixelRect> last_region;
  // Kept across restarts.
  std::optional<CachedCursor> cursor_image;  // the server's cursor picture
  bool cursor_hidden = false;
  bool credentials_asked = false;
};

// Nothing is sent after the session closed, while the sign-in form is up, or
// in a view-only session.
bool may_send(const VncSessionWindow& window);

// Makes the cursor texture of an image (none: the image cannot be shown).
using CursorLoader = std::function<std::optional<CachedCursor>(const rfb::RfbCursor&)>;

// One event of the session, applied to the window (a null loader, or one
// that gives none, loads no cursor picture).
void apply_vnc_event(VncSessionWindow& window, rfb::VncEvent event, Language language,
                     const CursorLoader& load_cursor);

// The framebuffer region a zoomed view shows (the visible texture
// coordinates widened to whole pixels).
rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height);

// Asks the server for the visible region while zoomed in, and for the whole
// screen again at zoom 1; only when that changes.
void update_region_of_interest(VncSessionWindow& window, const ViewGeometry& g, uint32_t width, uint32_t height);

// The VNC end of the clipboard sync (session/session_clipboard.h): when at
// least 300 ms passed since the last poll, polls the local clipboard and
// sends new text to the server (a picture is dropped); a finished paste's
// text goes out with the paste keystroke. Session control calls it every
// frame while the session is connected and not closed.
void poll_vnc_clipboard(VncSessionWindow& window, Clock::time_point now);

// The server's cut text to the local clipboard.
void apply_vnc_cut_text(VncSessionWindow& window, std::string text);

// Sends a key-up for every key the window holds as sent and, when pointer
// buttons are held, a pointer event without buttons at the last position,
// as far as the window may send; the held state is cleared all the same.
void release_pressed_keys(VncSessionWindow& window);

// Clears what belongs to one session: connection, statistics, closed text,
// sign-in form and region of interest.
void reset_vnc_view_state(VncSessionWindow& window);

}  // namespace vt::app
