#pragma once
// The two protocols' ends of the view core's remote input: the own protocol
// sends each as an input event of the host session, RFB as pointer and key
// messages of the VNC session (a scroll becomes wheel-button clicks).
#include "input/remote_input.h"
#include "session/active_session.h"
#include "session/host_session.h"

namespace vt::app {

// Input to the host: sent only while the window may send (open, streaming,
// not view-only); a failed send is dropped.
class SelkaInput final : public RemoteInput {
 public:
  explicit SelkaInput(HostSessionWindow& window) : w_(window) {}
  void pointer(RemotePoint at, uint8_t buttons) override;
  void scroll(const proto::WireInputEvent& steps, RemotePoint at, uint8_t buttons, float scale) override;
  void key(uint32_t keysym, bool down) override;

 private:
  void send(const proto::WireInputEvent& e);
  HostSessionWindow& w_;
};

// Input to a VNC server over the session's command channel (a failed send is
// dropped). A scroll is a click of RFB buttons 4 to 7 for each step, each a
// press with the held buttons and a release to them.
class RfbInput final : public RemoteInput {
 public:
  explicit RfbInput(VncSessionWindow& window) : w_(window) {}
  void pointer(RemotePoint at, uint8_t buttons) override;
  void scroll(const proto::WireInputEvent& steps, RemotePoint at, uint8_t buttons, float scale) override;
  void key(uint32_t keysym, bool down) override;

 private:
  void send(rfb::VncCommand c);
  VncSessionWindow& w_;
};

}  // namespace vt::app
