/*
 * Turns the VNC session's events into the window record and decides what the window sends back.
 * `apply_vnc_event` handles each event kind in place; a failed sign-in reopens the form instead of
 * closing the window. `update_region_of_interest` compares with `last_region`, so `SetRegion` goes
 * out only when the region changes.
 */
#include "session/vnc_session.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "session/session_clipboard.h"
#include "text/error_texts.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

// Without a session (tests) the command is dropped; the send result is ignored.
void send(VncSessionWindow& w, rfb::VncCommand c) {
  if (w.session) (void)w.session->commands.send(std::move(c));
}

// The password starts empty each time, and `remember` defaults to on.
SignInForm fresh_form(const VncSessionWindow& w, rfb::CredentialKind kind, bool wrong) {
  SignInForm f;
  f.user_name = w.request.username;
  f.kind = kind;
  f.remember = true;
  f.wrong_credentials = wrong;
  return f;
}

uint32_t saturate_u32(double v) {
  // `!(v > 0)` also catches NaN, so NaN and negatives give 0; 5e9 clamps to 4294967295.
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

bool may_send(const VncSessionWindow& w) { return !w.closed_text && !w.sign_in && !w.view_only; }

void apply_vnc_event(VncSessionWindow& w, rfb::RfbEvent event, Language lang, const CursorLoader& load_cursor) {
  std::visit(base::Overloaded{
                 [&](rfb::RfbEvent::Connected& c) {
                   w.connected = VncConnected{std::move(c.name), c.width, c.height};
                   w.credentials_asked = false;
                 },
                 [&](rfb::RfbEvent::NeedsCredentials& n) {
                   // `exchange` returns the old flag, so the first request shows a plain form. A
                   // second request before `Connected` marks the form as wrong credentials.
                   const bool asked = std::exchange(w.credentials_asked, true);
                   w.sign_in = fresh_form(w, n.kind, asked);
                 },
                 [&](rfb::RfbEvent::Cursor& c) {
                   // A null cursor hides the pointer; any other cursor shows it again.
                   w.cursor_hidden = false;
                   if (!c.cursor) {
                     w.cursor_hidden = true;
                     return;
                   }
                   const rfb::RfbCursor& img = *c.cursor;
                   // The pixel data must be RGBA for the whole cursor: a 2×3 cursor needs exactly
                   // 24 bytes.
                   const bool consistent = img.width > 0 && img.height > 0 &&
                                           img.pixels.size() == uint64_t{img.width} * img.height * 4;
                   // Cleared first, so a malformed image or a failed load leaves no stale picture.
                   w.cursor_image.reset();
                   if (consistent && load_cursor) w.cursor_image = load_cursor(img);
                 },
                 [&](rfb::RfbEvent::Stats& s) { w.stats = std::move(s.stats); },
                 [&](rfb::RfbEvent::Clipboard& c) { apply_vnc_cut_text(w, std::move(c.text)); },
                 [&](rfb::RfbEvent::Bell&) {},
                 // The session keeps these to itself: they reach the window as damage.
                 [](rfb::RfbEvent::FramebufferUpdated&) {},
                 [](rfb::RfbEvent::Resized&) {},
                 [&](rfb::RfbEvent::Disconnected& d) {
                   if (!d.error) {
                     w.closed_text = std::string(tr(lang, UiText::SessionClosed));
                   } else if (d.error->is<rfb::RfbError::AuthFailed>()) {
                     // The form asks for a user name only when the request carried one.
                     const auto kind = w.request.username.empty() ? rfb::CredentialKind::Password
                                                                  : rfb::CredentialKind::UsernameAndPassword;
                     w.sign_in = fresh_form(w, kind, true);
                   } else {
                     w.closed_text = vnc_error_text(lang, *d.error);
                   }
                 },
             },
             event.value);
}

rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height) {
  // Example: width 1000, min_x 0.2505 and max_x 0.7501 give x 250 and right 751, so the width is
  // 501 pixels. Partly visible pixels are included.
  const double x = std::floor(double(g.uv_rect.min_x) * width), y = std::floor(double(g.uv_rect.min_y) * height);
  const double right = std::min(std::ceil(double(g.uv_rect.max_x) * width), double(width));
  const double bottom = std::min(std::ceil(double(g.uv_rect.max_y) * height), double(height));
  return rfb::PixelRect{saturate_u32(x), saturate_u32(y), saturate_u32(right - x), saturate_u32(bottom - y)};
}

void update_region_of_interest(VncSessionWindow& w, const ViewGeometry& g, uint32_t width, uint32_t height) {
  // At `kMinZoom` or below, the whole screen is wanted, and the reset is sent only once.
  if (w.view_transform.zoom > kMinZoom) {
    const rfb::PixelRect region = visible_region(g, width, height);
    if (w.last_region != region) {
      w.last_region = region;
      send(w, rfb::VncCommand::SetRegion{region});
    }
  } else if (w.last_region) {
    w.last_region.reset();
    send(w, rfb::VncCommand::SetRegion{std::nullopt});
  }
}

void reset_vnc_view_state(VncSessionWindow& window) {
  window.connected.reset();
  window.stats.reset();
  window.closed_text.reset();
  window.sign_in.reset();
  window.last_region.reset();
}


void apply_vnc_cut_text(VncSessionWindow& w, std::string text) {
  // Without a clipboard exchange the text is dropped.
  if (w.clipboard_sync) (void)platform::apply_remote_clipboard(*w.clipboard_sync, platform::ClipboardContent::text(std::move(text)));
}

}  // namespace vt::app
