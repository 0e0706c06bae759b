#pragma once
// Session windows whose sessions have no connection behind them: a test reads
// what the window sends and posts what the session would report.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/session_control.h"
#include "session/host_session.h"
#include "vt/base/channel.h"

namespace vt::app {

// A VNC window over a command channel the test reads.
struct FakeVncWindow {
  VncSessionWindow w;
  base::Receiver<rfb::VncCommand> sent;
  std::shared_ptr<rfb::VncEventQueue> events = std::make_shared<rfb::VncEventQueue>();

  FakeVncWindow() {
    auto [cmd_tx, cmd_rx] = base::channel<rfb::VncCommand>();
    w.session.emplace(
        rfb::VncCommands([tx = std::move(cmd_tx)](rfb::VncCommand c) { return tx.send(std::move(c)); }),
        rfb::VncEvents(events), std::make_shared<rfb::LockedVncShared>());
    sent = std::move(cmd_rx);
    w.computer.name = "Studio";
  }
  // What the window sent, the session's end left out.
  std::vector<rfb::VncCommand> take() {
    std::vector<rfb::VncCommand> out;
    while (auto c = sent.try_recv()) {
      if (!c->is<rfb::VncCommand::Disconnect>()) out.push_back(std::move(*c));
    }
    return out;
  }
};

// A host window streaming `width` x `height` over a session handle whose
// inbox the test reads.
struct FakeHostWindow {
  HostSessionWindow w;
  base::Receiver<client::SessionMessage> inbox;

  explicit FakeHostWindow(uint16_t width = 1000, uint16_t height = 500) {
    auto [inbox_tx, inbox_rx] = base::channel<client::SessionMessage>();
    auto [event_tx, event_rx] = base::channel<client::SessionEvent>();
    auto [runner_tx, runner_rx] = base::channel<client::RunnerEvent>();
    auto handle = std::make_shared<client::SessionHandle>(std::move(inbox_tx), std::chrono::steady_clock::now(),
                                                          nullptr, std::move(event_rx));
    w.runner.emplace(std::move(runner_rx), std::move(handle), nullptr, std::jthread{});
    w.stream_info = client::SessionEvent::StreamStarted{.width = width, .height = height};
    inbox = std::move(inbox_rx);
  }
  // The input events the window sent, in order.
  std::vector<proto::WireInputEvent> take_input() {
    std::vector<proto::WireInputEvent> out;
    while (auto m = inbox.try_recv()) {
      const auto* c = std::get_if<client::SessionMessage::Command>(&m->value);
      if (c == nullptr) continue;
      if (const auto* in = std::get_if<client::SessionCommand::Input>(&c->command.value)) out.push_back(in->event);
    }
    return out;
  }
};

}  // namespace vt::app
