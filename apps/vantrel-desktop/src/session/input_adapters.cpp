#include "session/input_adapters.h"

namespace vt::app {

void SelkaInput::send(const proto::WireInputEvent& e) {
  if (!may_send(w_)) return;
  if (client::SessionHandle* h = w_.handle()) h->send_input(e);
}

void SelkaInput::pointer(RemotePoint at, uint8_t buttons) {
  send(proto::WireInputEvent(proto::WireInputEvent::Pointer{at.x, at.y, buttons}));
}

void SelkaInput::scroll(const proto::WireInputEvent& steps, RemotePoint, uint8_t, float) { send(steps); }

void SelkaInput::key(uint32_t keysym, bool down) {
  send(proto::WireInputEvent(proto::WireInputEvent::Key{keysym, down}));
}

void RfbInput::send(rfb::VncCommand c) {
  if (w_.session) (void)w_.session->commands.send(std::move(c));
}

void RfbInput::pointer(RemotePoint at, uint8_t buttons) { send(rfb::VncCommand::Pointer{buttons, at.x, at.y}); }

void RfbInput::scroll(const proto::WireInputEvent& steps, RemotePoint at, uint8_t buttons, float scale) {
  for (const uint8_t mask : wheel_to_vnc_buttons(w_.vnc_wheel_remainder, steps, scale)) {
    send(rfb::VncCommand::Pointer{static_cast<uint8_t>(buttons | mask), at.x, at.y});
    send(rfb::VncCommand::Pointer{buttons, at.x, at.y});
  }
}

void RfbInput::key(uint32_t keysym, bool down) { send(rfb::VncCommand::Key{down, keysym}); }

}  // namespace vt::app
