#pragma once
// The two protocols' ends of what leaves for the remote computer: the view
// core's remote input (the own protocol sends each as an input event of the
// host session, RFB as pointer and key messages of the VNC session, a wheel
// step becoming a wheel-button click), the release of held input, and this
// PC's clipboard (session/session_clipboard.h). Input follows one rule for
// both: it goes out only while the window may send (`may_send` of its
// record: open, ready, not view-only), whoever produced it.
#include <vector>

#include "input/remote_input.h"
#include "session/host_session.h"
#include "session/vnc_session.h"

namespace vt::app {

// Input to the host: sent only while the window may send (open, streaming,
// not view-only); a failed send is dropped.
class SelkaInput final : public RemoteInput {
 public:
  explicit SelkaInput(HostSessionWindow& window) : w_(window) {}
  void pointer(RemotePoint at, uint8_t buttons) override;
  void wheel(WheelSteps steps, RemotePoint at, uint8_t buttons) override;
  void key(uint32_t keysym, bool down) override;

 private:
  void send(const proto::WireInputEvent& e);
  HostSessionWindow& w_;
};

// Input to a VNC server over the session's command channel: sent only while
// the window may send (open, no sign-in form up, not view-only); a failed
// send is dropped. A wheel step is a click of an RFB wheel button, a press with the
// held buttons and a release to them.
class RfbInput final : public RemoteInput {
 public:
  explicit RfbInput(VncSessionWindow& window) : w_(window) {}
  void pointer(RemotePoint at, uint8_t buttons) override;
  void wheel(WheelSteps steps, RemotePoint at, uint8_t buttons) override;
  void key(uint32_t keysym, bool down) override;

 private:
  void send(rfb::VncCommand c);
  VncSessionWindow& w_;
};

// The RFB wheel buttons of one turn, a mask each: up 4 (8) or down 5 (16)
// for every vertical step, then left 6 (32) or right 7 (64) for every
// horizontal one; at most 20 clicks an axis.
std::vector<uint8_t> rfb_wheel_buttons(WheelSteps steps);

// Host session: new local content to the host (text and pictures; nothing
// new sends nothing), and a finished paste to the host (every frame).
void send_local_clipboard(HostSessionWindow& window);
void send_host_paste(HostSessionWindow& window);

// VNC session: when at least 300 ms passed since the last poll, polls the
// local clipboard and sends new text to the server (a picture is dropped); a
// finished paste's text goes out with the paste keystroke. Session control
// calls it every frame while the session is connected and not closed.
void poll_vnc_clipboard(VncSessionWindow& window, Clock::time_point now);

// VNC session: a key-up for every key the window holds as sent and, when
// pointer buttons are held, a pointer event without buttons at the last
// position, as far as the window may send; the held state is cleared all
// the same.
void release_pressed_keys(VncSessionWindow& window);

}  // namespace vt::app
