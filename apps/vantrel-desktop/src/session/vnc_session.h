#pragma once
// The state of one VNC session window and what the window does with the
// session: the session's events turned into state (the server's clipboard
// text to the local clipboard among them), what it may send, the region of
// interest, and what a restart clears. What goes out to the server as input
// or clipboard content leaves through session/input_adapters.h.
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
void apply_vnc_event(VncSessionWindow& window, rfb::RfbEvent event, Language language,
                     const CursorLoader& load_cursor);

// The framebuffer region a zoomed view shows (the visible texture
// coordinates widened to whole pixels).
rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height);

// Asks the server for the visible region while zoomed in, and for the whole
// screen again at zoom 1; only when that changes.
void update_region_of_interest(VncSessionWindow& window, const ViewGeometry& g, uint32_t width, uint32_t height);

// The server's cut text to the local clipboard.
void apply_vnc_cut_text(VncSessionWindow& window, std::string text);

// Clears what belongs to one session: connection, statistics, closed text,
// sign-in form and region of interest.
void reset_vnc_view_state(VncSessionWindow& window);

}  // namespace vt::app
