/*
 * Connects the view's remote input and this PC's clipboard to the two session kinds. SelkaInput
 * and RfbInput implement RemoteInput, and each routes every event through one private send that
 * checks may_send before it reaches the host handle or the VNC command channel. Each clipboard
 * outlet is built on every call around a reference to its window and is passed straight to the
 * session_clipboard helpers, which call its sync or paste callback. A paste that needs a keystroke
 * after it builds an input adapter, so the keystroke goes through the same gate.
 */
#include "session/input_adapters.h"

#include <algorithm>
#include <cstdlib>

#include "input/key_mapping.h"
#include "session/session_clipboard.h"
#include "vt/store/targets.h"

namespace vt::app {
namespace {

// The host session's outlet: text and pictures; a paste goes as one paste
// command where the host knows it, else as clipboard content followed by the
// paste keystroke (Ctrl+V toward Windows, Command+V elsewhere).
ClipboardOutlet host_outlet(HostSessionWindow& w) {
  // The lambdas capture the window by reference, so the outlet must not outlive the call that
  // built it; send_local_clipboard and send_host_paste use it right away.
  ClipboardOutlet out;
  out.pictures = true;
  // Each call looks up the handle again, so a window whose runner is gone sends nothing.
  out.sync = [&w](platform::ClipboardContent content) {
    client::SessionHandle* h = w.handle();
    if (h == nullptr) return;
    if (auto* text = std::get_if<platform::ClipboardContent::Text>(&content.value)) {
      (void)h->send(client::SessionCommand::ClipboardText{std::move(text->text)});
    } else if (const std::vector<uint8_t>* png = content.as_image()) {
      h->send_clipboard_image(*png);
    }
  };
  // send_finished_paste calls this only after goes_out found text or, since pictures is set, a
  // picture; any content that is not text is therefore read as an Image below.
  out.paste = [&w](platform::ClipboardContent local) {
    client::SessionHandle* h = w.handle();
    // View-only: nothing reaches the host, the pasted content neither.
    if (h == nullptr || w.view_only) return;
    client::ClipboardContent content;
    if (auto* text = std::get_if<platform::ClipboardContent::Text>(&local.value)) {
      content = std::move(text->text);
    } else {
      content = client::ClipboardPng{std::move(std::get<platform::ClipboardContent::Image>(local.value).png)};
    }
    // When the host's shared state supports markers, the paste is one command:
    // send_clipboard_marker returns an id, and send_paste_clipboard carries the content under that
    // id, so no keystroke is needed.
    if (h->shared() && h->shared()->supports_clipboard_marker()) {
      const uint32_t marker = h->send_clipboard_marker();
      h->send_paste_clipboard(marker, std::move(content));
      return;
    }
    if (auto* text = std::get_if<std::string>(&content)) {
      (void)h->send(client::SessionCommand::ClipboardText{std::move(*text)});
    } else {
      h->send_clipboard_image(std::move(std::get<client::ClipboardPng>(content).png));
    }
    // The keystroke goes through SelkaInput, so it is dropped when may_send is false, even though
    // the content above has already been sent.
    SelkaInput input(w);
    // The target platform comes from what the host reported in host_details; the saved platform is
    // not consulted here.
    send_combo(input, paste_shortcut(store::runs_windows(client::reported_platform(w.host_details), std::nullopt)));
  };
  return out;
}

// The VNC session's outlet: text only; a paste is the text, then the paste
// keystroke, while the session takes input.
ClipboardOutlet vnc_outlet(VncSessionWindow& w) {
  ClipboardOutlet out;
  // Every outgoing VNC command is dropped while the window has no session; the result of the send
  // is ignored.
  const auto send = [&w](rfb::VncCommand c) {
    if (w.session) (void)w.session->commands.send(std::move(c));
  };
  // Text only: a picture on the local clipboard produces no command.
  out.sync = [send](platform::ClipboardContent content) {
    if (auto* text = std::get_if<platform::ClipboardContent::Text>(&content.value)) {
      send(rfb::VncCommand::Clipboard{std::move(text->text)});
    }
  };
  out.paste = [&w, send](platform::ClipboardContent content) {
    auto* text = std::get_if<platform::ClipboardContent::Text>(&content.value);
    // Text and keystroke are both skipped unless the window may send, so a view-only session
    // receives no pasted text.
    if (text == nullptr || !may_send(w)) return;
    send(rfb::VncCommand::Clipboard{std::move(text->text)});
    RfbInput input(w);
    // The VNC side uses the computer's saved host_platform, since an RFB server reports none.
    send_combo(input, paste_shortcut(store::runs_windows(std::nullopt, w.computer.host_platform)));
  };
  return out;
}

}  // namespace


// This is the single gate for every host input event: closed, not yet streaming or view-only
// windows drop it here.
void SelkaInput::send(const proto::WireInputEvent& e) {
  if (!may_send(w_)) return;
  if (client::SessionHandle* h = w_.handle()) h->send_input(e);
}

void SelkaInput::pointer(RemotePoint at, uint8_t buttons) {
  send(proto::WireInputEvent(proto::WireInputEvent::Pointer{at.x, at.y, buttons}));
}

// The own protocol's scroll event carries only the step counts; the pointer position and held
// buttons are not sent with it.
void SelkaInput::wheel(WheelSteps steps, RemotePoint, uint8_t) {
  send(proto::WireInputEvent(proto::WireInputEvent::Scroll{steps.dx, steps.dy}));
}

void SelkaInput::key(uint32_t keysym, bool down) {
  send(proto::WireInputEvent(proto::WireInputEvent::Key{keysym, down}));
}

// Worked example: dy=3, dx=-2 gives {8,8,8,64,64}, with the vertical clicks first and then the
// horizontal ones. dy=-25 gives twenty 16s, and an axis with 0 steps adds nothing.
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
  // Each mask becomes a press with the held buttons plus the wheel bit, followed by a release back
  // to the held buttons only. Each message passes may_send on its own.
  for (const uint8_t mask : rfb_wheel_buttons(steps)) {
    send(rfb::VncCommand::Pointer{static_cast<uint8_t>(buttons | mask), at.x, at.y});
    send(rfb::VncCommand::Pointer{buttons, at.x, at.y});
  }
}

void RfbInput::key(uint32_t keysym, bool down) { send(rfb::VncCommand::Key{down, keysym}); }


// Windows without a clipboard sync state, such as those where the App has no clipboard, send
// nothing.
void send_local_clipboard(HostSessionWindow& w) {
  if (w.clipboard_sync) send_polled_clipboard(*w.clipboard_sync, host_outlet(w));
}

void send_host_paste(HostSessionWindow& w) {
  if (w.clipboard_sync) send_finished_paste(*w.clipboard_sync, host_outlet(w));
}

void poll_vnc_clipboard(VncSessionWindow& w, Clock::time_point now) {
  // The poll time is checked and moved forward before the clipboard check, so last_clipboard_poll
  // advances even for a window without a sync state.
  const bool due = clipboard_poll_due(w.last_clipboard_poll, now);
  if (!w.clipboard_sync) return;
  const ClipboardOutlet out = vnc_outlet(w);
  // A finished paste is sent on every call; only the poll of new local content waits for the 300
  // ms interval.
  send_finished_paste(*w.clipboard_sync, out);
  if (due) send_polled_clipboard(*w.clipboard_sync, out);
}

void release_pressed_keys(VncSessionWindow& window) {
  // The releases name the keysyms their presses sent (the Control/Command
  // swap applied on the way out as for every key).
  RfbInput input(window);
  release_held_input(window.keys, window.pointer, window.swap_control_command, input);
}

}  // namespace vt::app
