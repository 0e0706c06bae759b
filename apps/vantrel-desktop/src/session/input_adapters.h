#pragma once
// The two protocols' ends of the view core's remote input: the own protocol
// sends each as an input event of the host session, RFB as pointer and key
// messages of the VNC session (a wheel step becomes a wheel-button click).
// Both follow one rule: input goes out only while the window may send
// (`may_send` of its record: open, ready, not view-only), whoever produced it.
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

}  // namespace vt::app
