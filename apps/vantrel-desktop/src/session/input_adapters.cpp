#include "session/input_adapters.h"

#include <algorithm>
#include <cstdlib>

namespace vt::app {

void SelkaInput::send(const proto::WireInputEvent& e) {
  if (!may_send(w_)) return;
  if (client::SessionHandle* h = w_.handle()) h->send_input(e);
}

void SelkaInput::pointer(RemotePoint at, uint8_t buttons) {
  send(proto::WireInputEvent(proto::WireInputEvent::Pointer{at.x, at.y, buttons}));
}

void SelkaInput::wheel(WheelSteps steps, RemotePoint, uint8_t) {
  send(proto::WireInputEvent(proto::WireInputEvent::Scroll{steps.dx, steps.dy}));
}

void SelkaInput::key(uint32_t keysym, bool down) {
  send(proto::WireInputEvent(proto::WireInputEvent::Key{keysym, down}));
}

std::vector<uint8_t> rfb_wheel_buttons(WheelSteps steps) {
  constexpr int kMaxClicks = 20;
  const int dx = steps.dx, dy = steps.dy;
  std::vector<uint8_t> out;
  out.insert(out.end(), static_cast<std::size_t>(std::min(std::abs(dy), kMaxClicks)), dy > 0 ? 8 : 16);
  out.insert(out.end(), static_cast<std::size_t>(std::min(std::abs(dx), kMaxClicks)), dx > 0 ? 32 : 64);
  return out;
}

void RfbInput::send(rfb::VncCommand c) {
  if (!may_send(w_)) return;
  if (w_.session) (void)w_.session->commands.send(std::move(c));
}

void RfbInput::pointer(RemotePoint at, uint8_t buttons) { send(rfb::VncCommand::Pointer{buttons, at.x, at.y}); }

void RfbInput::wheel(WheelSteps steps, RemotePoint at, uint8_t buttons) {
  for (const uint8_t mask : rfb_wheel_buttons(steps)) {
    send(rfb::VncCommand::Pointer{static_cast<uint8_t>(buttons | mask), at.x, at.y});
    send(rfb::VncCommand::Pointer{buttons, at.x, at.y});
  }
}

void RfbInput::key(uint32_t keysym, bool down) { send(rfb::VncCommand::Key{down, keysym}); }

}  // namespace vt::app
