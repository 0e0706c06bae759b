#pragma once
// `SessionCore`: every decision of a host session, as a passive engine.
//
// No socket, thread or clock: like `Connection`, every operation takes `now`,
// the session time (base/clock.h). The session thread (session.h) owns one
// core and only moves things in and out of it:
//
//   in:  start, datagrams of connection `id`, resolution answers, socket
//        failures, the owner's commands, `tick` when `next_wake` has come
//   out: `take_outputs`  what the thread must do on the network, in order:
//                        resolve an endpoint, open a socket for a new
//                        connection id, send a datagram on it, close it
//        `take_events`   the events for the owner, in order (`Closed` last)
//
// Inside it, the candidate race: every endpoint is resolved at once and every
// resolved address gets its own connection (its own id); the first that
// reaches the expected host becomes current and the others close; one that
// reached a host with another key (where tolerated) is held back 1.5 s and
// becomes current only if nothing better answered. The current connection's
// `Stalled` (or `NetworkChanged`) starts a retry cycle: the endpoints are
// resolved again every 3.5 s for up to 24 s; a new connection that reaches
// the expected host becomes current (`Reconnected`). A cycle that a stall
// started ends as soon as the old connection hears from its host again
// (`Reconnected` with that connection's own address: the session is back, on
// the connection it had), and its candidate waits a moment for that before it
// takes over. Commands sent before a
// connection is current are kept, remembered or refused; Opus audio is
// decoded here. Every ending emits `Closed` exactly once, as the last event.
// Disk work never happens here: received files and the trust store's saves
// go to the session's `FileWriter` thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vt/base/clock.h"
#include "vt/client/audio_decoder.h"
#include "vt/client/connection.h"
#include "vt/client/file_writer.h"
#include "vt/client/session_config.h"
#include "vt/client/session_handle.h"
#include "vt/net/socket_address.h"

namespace vt::client {

// Timings of a session, with the reason for each.
struct SessionLimits {
  // A candidate that reached a host with another key waits this long for a
  // candidate with the expected key before it is made current.
  static constexpr base::SessionTime hold_back = std::chrono::milliseconds(1500);
  // An attempt of a retry cycle has this long to reach the host before its
  // candidates are cut...
  static constexpr base::SessionTime attempt_window = std::chrono::milliseconds(2500);
  // ...and the next attempt follows this much later (attempts 3.5 s apart).
  static constexpr base::SessionTime attempt_pause = std::chrono::seconds(1);
  // Whole seconds after which a retry cycle makes no further attempt.
  static constexpr int64_t cycle_limit_seconds = 24;
  // A cycle that found nothing ends quietly while the old connection heard the
  // host this recently.
  static constexpr base::SessionTime live_silence = std::chrono::milliseconds(1200);
  // A candidate of a cycle that the current connection's stall started, once
  // it reached the host, waits this long for the old connection to be heard
  // again: a host that was only slow (busy, or its network paused) answers
  // both at once, and then the old connection stays, with its stream, its
  // input and its transfers.
  static constexpr base::SessionTime stall_confirm = std::chrono::milliseconds(500);
  // The inbox wait of the session thread when no timer is pending.
  static constexpr std::chrono::milliseconds idle_wait{200};
};

// What the core asks its owner to do on the network.
struct SessionOutput {
  // Resolve endpoint `endpoint_index` (its address text) and answer with
  // `SessionCore::handle_resolved` carrying `generation`.
  struct Resolve {
    std::size_t endpoint_index = 0;
    std::string address;
    uint64_t generation = 0;
  };
  // Open a socket toward `address` for connection `id`; its datagrams come
  // back through `handle_datagram(id, ...)`, a failure through `handle_open_failed`.
  struct Open {
    uint64_t id = 0;
    net::SocketAddress address;
  };
  // Send one datagram on the socket of connection `id` (dropped when it has none).
  struct Send {
    uint64_t id = 0;
    proto::Bytes bytes;
  };
  // The socket of connection `id` is no longer needed.
  struct Close {
    uint64_t id = 0;
  };
  using Value = std::variant<Resolve, Open, Send, Close>;

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, SessionOutput> && std::constructible_from<Value, T &&>)
  SessionOutput(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: each kind converts implicitly

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  Value value;
};

class SessionCore {
 public:
  // `shared` is what the session publishes for its owner (queue gauges, clock offset).
  SessionCore(SessionConfig config, std::shared_ptr<SessionShared> shared);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // Asks the identity source, arms the connect time limit and resolves every
  // endpoint. Throws std::runtime_error("system randomness") when a
  // connection's keys cannot be made (as every later operation may).
  void start(base::SessionTime now);
  // One datagram received on the socket of connection `id` (ignored when the
  // connection is gone).
  void handle_datagram(uint64_t id, std::span<const uint8_t> bytes, base::SessionTime now);
  // A resolution answer; answers of another generation are ignored.
  void handle_resolved(SessionMessage::Resolved resolved, base::SessionTime now);
  // The socket of connection `id` could not be opened: that candidate fails with `error`.
  void handle_open_failed(uint64_t id, std::string error, base::SessionTime now);
  // One command of the owner.
  void handle_command(SessionCommand command, base::SessionTime now);
  // Runs every timer that has come: connection ticks, the end of a hold, the
  // connect time limit, the retry cycle.
  void tick(base::SessionTime now);
  // The earliest timer; none when nothing is pending.
  std::optional<base::SessionTime> next_wake() const;
  // A fatal fault outside the session's logic: ends it with `error`.
  void fail(SessionError error);
  // Closes every connection (the end of the session thread).
  void shutdown(base::SessionTime now);

  std::vector<SessionOutput> take_outputs();
  // A `Send` output whose datagram went out: its buffer goes back to its
  // connection for a later message (dropped when the connection is gone).
  void recycle(SessionOutput::Send sent);
  std::vector<SessionEvent> take_events();

  // `Closed` has been emitted.
  bool finished() const { return finished_; }
  // Observers, for the thread and for tests.
  std::optional<uint64_t> current() const { return current_; }
  std::size_t connection_count() const { return slots_.size(); }
  const Connection* connection(uint64_t id) const;
  bool retry_running() const { return last_attempt_at_.has_value(); }
  uint64_t attempts() const { return attempts_; }

 private:
  // One open connection of the session, current or candidate.
  struct ConnectionSlot {
    ConnectionSlot(ConnectionParams params, base::SessionTime now, uint64_t i, bool retry)
        : connection(std::move(params), now), id(i), in_retry(retry) {}
    Connection connection;
    std::vector<SessionEvent> held_events;  // kept back until the candidate is promoted
    std::optional<base::SessionTime> held_since;  // reached a host with another key at this time
    // A candidate of a stall's cycle that reached the host: promoted at this
    // time unless the old connection is heard first.
    std::optional<base::SessionTime> promote_at;
    uint64_t id = 0;        // the connection id, also the socket id of its datagrams
    bool in_retry = false;  // made while a retry cycle was running
  };

  void start_resolve();
  void open_candidate(std::size_t endpoint_index, const net::SocketAddress& address, base::SessionTime now);
  void end_if_exhausted();

  ConnectionSlot* find_slot(uint64_t id);
  void remove_slot(uint64_t id);
  void send_queued(ConnectionSlot& slot);
  void service_connection(uint64_t id, base::SessionTime now);
  void promote_connection(uint64_t id, base::SessionTime now);
  // `report_transfers`: the transfers the closing ends are reported (the
  // connection a reconnection replaced).
  void close_connection(ConnectionSlot& slot, base::SessionTime now, bool report_transfers = false);
  void close_all_except(std::optional<uint64_t> keep, base::SessionTime now,
                        std::optional<uint64_t> replaced = std::nullopt);
  void retry_step(base::SessionTime now);
  void start_retry_cycle(base::SessionTime now, bool after_stall);
  // Ends a running cycle, closing its candidates; the current connection stays.
  void end_retry_cycle(base::SessionTime now);
  // The cycle was started by the current connection's stall, and that
  // connection has heard from its host since.
  bool stall_is_over() const;

  // Command dispatch and event forwarding.
  void dispatch_command(SessionCommand command, base::SessionTime now);
  void forward_event(uint64_t id, SessionEvent event, base::SessionTime now);
  void decode_audio_packet(SessionEvent::AudioPacket packet);
  void emit_event(SessionEvent event);
  void end_session_with(SessionError error);

  // Configuration.
  SessionConfig config_;
  crypto::KeyPair identity_;
  std::shared_ptr<SessionShared> shared_;

  // Connections.
  std::optional<uint64_t> current_;
  std::vector<std::unique_ptr<ConnectionSlot>> slots_;  // in creation order
  std::vector<SessionCommand> pending_commands_;
  std::optional<SessionError> last_error_;
  uint64_t next_connection_id_ = 1;
  uint64_t pending_resolutions_ = 0;
  uint64_t generation_ = 0;
  std::optional<base::SessionTime> give_up_at_;

  // The retry cycle: running exactly while `last_attempt_at_` is set.
  std::optional<base::SessionTime> next_attempt_at_;
  uint64_t attempts_ = 0;
  base::SessionTime cycle_started_at_{};
  std::optional<base::SessionTime> last_attempt_at_;
  bool cycle_after_stall_ = false;

  // What new connections get; commands and events update them.
  StreamParams stream_;
  Viewport viewport_;
  std::optional<proto::Key32> pinned_host_key_;
  bool audio_ = false;
  bool decode_audio_ = true;
  std::optional<bool> privacy_mode_;
  bool front_window_tracking_ = false;

  AudioDecoder audio_decoder_;
  // Received files and the trust store's saves are written here, off the session thread.
  std::shared_ptr<FileWriter> file_writer_;
  std::vector<SessionOutput> outputs_;
  std::vector<SessionEvent> events_;
  bool finished_ = false;
};

}  // namespace vt::client
