/*
 * SessionHandle is the owner's end of a session. Commands go to the session thread's inbox wrapped
 * as SessionMessage::Command, and events come back through a locked receiver.
 * make_session_channels creates both channels and the shared state. The handle takes the inbox
 * sender and the event receiver, and SessionSide takes the other ends plus its own inbox sender.
 * The thread is attached after construction. Input events and clipboard markers draw ids from one
 * shared counter.
 */
#include "vt/client/session_handle.h"

namespace vt::client {

SessionHandle::SessionHandle(base::Sender<SessionMessage> inbox, std::chrono::steady_clock::time_point start,
                             std::shared_ptr<SessionShared> shared, base::Receiver<SessionEvent> events,
                             std::jthread thread)
    : inbox_(std::move(inbox)),
      start_(start),
      shared_(std::move(shared)),
      events_(std::move(events)),
      thread_(std::move(thread)) {}

SessionHandle::~SessionHandle() {
  // Destruction asks the session to close and detaches the thread rather than joining it, so
  // dropping the handle never waits for the session.
  inbox_.send(SessionMessage::Command{SessionCommand::Close{}});
  if (thread_.joinable()) thread_.detach();
}

void SessionHandle::attach_thread(std::jthread thread) {
  // Move-assigning onto a joinable std::jthread would request a stop and join it. Detaching first
  // keeps replacement from blocking.
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(thread);
}

// Polls every 5 ms until all event senders are gone, meaning the session thread released its end,
// or the lock is poisoned. Only then does it join the thread. With a 100 ms limit that is about 20
// polls, and on timeout it returns false with the thread still running.
bool SessionHandle::wait_ended(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool gone = false;
    {
      auto receiver = events_.lock();
      // The lock is released before sleeping, so recv_event isn't blocked during the wait.
      gone = receiver.poisoned() || receiver->senders_gone();
    }
    if (gone) break;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

uint32_t SessionHandle::send_input(const proto::WireInputEvent& event) {
  // A poisoned counter keeps counting: the guard gives the value either way.
  auto id = next_input_id_.lock();
  // The guard is held through the send, so concurrent callers get distinct ids that enter the
  // inbox in increasing order. The unsigned counter wraps from its maximum to 0.
  uint32_t taken = *id;
  *id = taken + 1;
  inbox_.send(SessionMessage::Command{SessionCommand::Input{taken, event}});
  return taken;
}

uint32_t SessionHandle::send_clipboard_marker() {
  // This is the same counter as send_input, so markers and inputs share one id sequence.
  auto id = next_input_id_.lock();
  uint32_t taken = *id;
  *id = taken + 1;
  inbox_.send(SessionMessage::Command{SessionCommand::ClipboardMarker{taken}});
  return taken;
}

void SessionHandle::send_paste_clipboard(uint32_t marker_id, ClipboardContent content) {
  send(SessionCommand::PasteClipboard{marker_id, std::move(content)});
}

void SessionHandle::send_pairing_answer(bool codes_match) { send(SessionCommand::AnswerPairing{codes_match}); }

void SessionHandle::request_cursor_image(uint32_t cursor_id) { send(SessionCommand::RequestCursorImage{cursor_id}); }

void SessionHandle::send_clipboard_image(proto::Bytes png) { send(SessionCommand::ClipboardImage{std::move(png)}); }

bool SessionHandle::send(SessionCommand command) {
  // The result is whether the inbox accepted the message.
  return inbox_.send(SessionMessage::Command{std::move(command)});
}

std::optional<SessionEvent> SessionHandle::recv_event(std::chrono::milliseconds timeout) {
  auto receiver = events_.lock();
  if (receiver.poisoned()) return std::nullopt;
  // A zero or negative timeout makes this a non-blocking check.
  auto r = timeout <= std::chrono::milliseconds::zero() ? receiver->try_recv() : receiver->recv_timeout(timeout);
  if (!r) return std::nullopt;
  // Taking a frame out balances admit_video_frame, which counted it in when the session forwarded
  // it.
  if (r->is<SessionEvent::VideoFrame>()) shared_->queues().video_frame_taken();
  return std::move(*r);
}

std::pair<std::shared_ptr<SessionHandle>, SessionSide> make_session_channels(
    std::chrono::steady_clock::time_point start) {
  auto [inbox_tx, inbox_rx] = base::channel<SessionMessage>();
  auto [event_tx, event_rx] = base::channel<SessionEvent>();
  auto shared = std::make_shared<SessionShared>();
  // SessionSide copies inbox_tx before the next line moves it into the handle, so both ends keep a
  // sender.
  SessionSide side{inbox_tx, std::move(inbox_rx), std::move(event_tx), shared, start};
  auto handle = std::make_shared<SessionHandle>(std::move(inbox_tx), start, std::move(shared), std::move(event_rx));
  return {std::move(handle), std::move(side)};
}

}  // namespace vt::client
