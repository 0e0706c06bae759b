#pragma once
// The owner's side of a running host session.
//
//   owner threads ──SessionMessage::Command──▶ inbox ──▶ session thread
//   resolve / receive threads ──Resolved / Datagram──▶ inbox
//   session thread ──SessionEvent──▶ event channel ──▶ SessionHandle::recv_event
//
// `SessionHandle` is shared by reference count between the session runner and
// its decode thread; every send is non-blocking and ignores a session that has
// ended (the command is then discarded). Dropping the handle sends `Close`
// and does not wait for the session thread: it closes its connections and
// ends by itself. `SessionShared` is what the session thread publishes for
// the owner.
//
// `make_session_channels` builds a handle together with the session thread's
// ends of its channels; starting the thread itself is the session's business.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/channel.h"
#include "vt/base/locked.h"
#include "vt/client/queue_gauges.h"
#include "vt/client/session_command.h"
#include "vt/client/session_event.h"
#include "vt/net/socket_address.h"
#include "vt/proto/input.h"
#include "vt/proto/wire.h"

namespace vt::client {

// What a running session publishes for its owner.
class SessionShared {
 public:
  // Host clock minus session clock (nanoseconds), none until measured.
  std::optional<int64_t> clock_offset() const { return *clock_offset_.lock(); }
  // Written by the session thread; skipped when the lock is poisoned.
  void set_clock_offset(std::optional<int64_t> offset) {
    auto guard = clock_offset_.lock();
    if (guard.poisoned()) return;
    *guard = offset;
  }

  // Whether the host accepts clipboard markers (read without the lock).
  bool supports_clipboard_marker() const { return supports_clipboard_marker_.load(std::memory_order_acquire); }
  void set_supports_clipboard_marker(bool on) { supports_clipboard_marker_.store(on, std::memory_order_release); }

  // For tests of the poisoned-lock rule.
  base::Locked<std::optional<int64_t>>& clock_offset_lock() { return clock_offset_; }

  // The bounded queues between the session's threads and its owner.
  QueueGauges& queues() { return queues_; }
  const QueueGauges& queues() const { return queues_; }

 private:
  base::Locked<std::optional<int64_t>> clock_offset_;
  std::atomic<bool> supports_clipboard_marker_{false};
  QueueGauges queues_;
};

// What the session thread's inbox carries.
struct SessionMessage {
  // A datagram received on the socket of connection `socket_id` (possibly empty).
  struct Datagram {
    uint64_t socket_id = 0;
    proto::Bytes bytes;
  };
  // A resolve thread's answer for endpoint `endpoint_index` of resolution `generation`.
  struct Resolved {
    std::size_t endpoint_index = 0;
    uint64_t generation = 0;
    std::expected<std::vector<net::SocketAddress>, std::string> result;
  };
  struct Command {
    SessionCommand command;
  };

  using Value = std::variant<Datagram, Resolved, Command>;

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, SessionMessage> && std::constructible_from<Value, T &&>)
  SessionMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: each kind converts implicitly

  Value value;
};

class SessionHandle {
 public:
  SessionHandle(base::Sender<SessionMessage> inbox, std::chrono::steady_clock::time_point start,
                std::shared_ptr<SessionShared> shared, base::Receiver<SessionEvent> events,
                std::jthread thread = {});
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  // Sends `Close` (ignoring failure) and lets the session thread run on by itself.
  ~SessionHandle();

  // Takes the next input id (ids start at 1, wrap at 32 bits), sends `Input`
  // with it and returns it. The counter lock is held across the send, so ids
  // reach the inbox in increasing order. A session that ended still uses up the id.
  uint32_t send_input(const proto::WireInputEvent& event);
  // The same with `ClipboardMarker`; markers and input share the counter.
  uint32_t send_clipboard_marker();
  void send_paste_clipboard(uint32_t marker_id, ClipboardContent content);
  void send_pairing_answer(bool codes_match);
  void request_cursor_image(uint32_t cursor_id);
  void send_clipboard_image(proto::Bytes png);
  // Any command. False when the session thread has ended (the command is discarded).
  bool send(SessionCommand command);

  // Waits up to `timeout` for the next event. None on timeout, once the
  // session thread has ended and every event was taken, or when the receiver
  // lock is poisoned. Only one thread waits at a time.
  std::optional<SessionEvent> recv_event(std::chrono::milliseconds timeout);

  // Keeps the session thread's handle (released with the handle unless `wait_ended` joins it).
  void attach_thread(std::jthread thread);
  // After `Close`: waits up to `limit` for the session thread to finish its
  // work (it has dropped its event channel), then joins the attached thread,
  // so a process that ends next does not end under a thread still running.
  // False when the limit passed first (the thread then runs on by itself).
  bool wait_ended(std::chrono::milliseconds limit);

  std::chrono::steady_clock::time_point start() const { return start_; }
  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  base::Sender<SessionMessage> inbox_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<SessionShared> shared_;
  base::Locked<base::Receiver<SessionEvent>> events_;
  base::Locked<uint32_t> next_input_id_{1u};
  std::jthread thread_;
};

// The session thread's ends of a new session's channels.
struct SessionSide {
  base::Sender<SessionMessage> inbox_sender;  // for the session's own workers
  base::Receiver<SessionMessage> inbox;
  base::Sender<SessionEvent> events;
  std::shared_ptr<SessionShared> shared;
  std::chrono::steady_clock::time_point start;
};

// A new handle (without a thread yet) and the session side of its channels.
std::pair<std::shared_ptr<SessionHandle>, SessionSide> make_session_channels(
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

}  // namespace vt::client
