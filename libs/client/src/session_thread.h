#pragma once
// The state and body of a host session thread (see vt/client/session.h).
// Everything here runs on the session thread, except the two worker bodies
// at the end, which run on their own threads and only post into the inbox.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vt/base/channel.h"
#include "vt/base/clock.h"
#include "vt/client/audio_decoder.h"
#include "vt/client/connection.h"
#include "vt/client/session.h"
#include "vt/client/session_config.h"
#include "vt/client/session_handle.h"
#include "vt/net/udp_socket.h"

namespace vt::client::detail {

using base::SessionTime;

// One open connection of the session, current or candidate.
struct ConnectionSlot {
  ConnectionSlot(ConnectionParams params, SessionTime now, std::shared_ptr<net::UdpSocket> s,
                 std::shared_ptr<std::atomic<bool>> stop, uint64_t i, bool retry)
      : connection(std::move(params), now), socket(std::move(s)), stop_flag(std::move(stop)), id(i), in_retry(retry) {}
  Connection connection;
  std::vector<SessionEvent> held_events;  // kept back until the candidate is promoted
  std::optional<SessionTime> held_since;  // reached a host with another key at this time
  std::shared_ptr<net::UdpSocket> socket;      // shared with the receive thread
  std::shared_ptr<std::atomic<bool>> stop_flag;
  uint64_t id = 0;  // the connection id, also the socket id of its datagrams
  bool in_retry = false;  // made while a retry cycle was running
};

class SessionThread {
 public:
  SessionThread(SessionConfig config, SessionSide side);

  // The whole life of the session: identity, resolution, the loop, the end.
  void run();

 private:
  SessionTime now() const { return clock_.now(); }
  void run_loop();
  std::optional<SessionTime> earliest_wake() const;

  void start_resolve();
  void handle_message(SessionMessage message, SessionTime now);
  void handle_resolved(SessionMessage::Resolved resolved, SessionTime now);
  void open_candidate(std::size_t endpoint_index, const net::SocketAddress& address, SessionTime now);
  void end_if_exhausted();

  ConnectionSlot* find_slot(uint64_t id);
  void remove_slot(uint64_t id);
  void send_queued(ConnectionSlot& slot);
  void service_connection(uint64_t id, SessionTime now);
  void promote_connection(uint64_t id, SessionTime now);
  void close_connection(ConnectionSlot& slot, SessionTime now);
  void close_all_except(std::optional<uint64_t> keep, SessionTime now);
  void retry_step(SessionTime now);
  bool retry_running() const { return last_attempt_at_.has_value(); }
  void start_retry_cycle(SessionTime now);

  // Command dispatch and event forwarding (session_dispatch.cpp).
  void dispatch_command(SessionCommand command, SessionTime now);
  void forward_event(uint64_t id, SessionEvent event, SessionTime now);
  void decode_audio_packet(SessionEvent::AudioPacket packet);
  void emit_event(SessionEvent event);
  void end_session_with(SessionError error);

  // Configuration.
  SessionConfig config_;
  crypto::KeyPair identity_;
  base::SessionClock clock_;
  base::Sender<SessionMessage> inbox_sender_;
  base::Receiver<SessionMessage> inbox_;
  base::Sender<SessionEvent> events_;
  std::shared_ptr<SessionShared> shared_;

  // Connections.
  std::optional<uint64_t> current_;
  std::vector<std::unique_ptr<ConnectionSlot>> slots_;  // in creation order
  std::vector<SessionCommand> pending_commands_;
  std::optional<SessionError> last_error_;
  uint64_t next_connection_id_ = 1;
  uint64_t pending_resolutions_ = 0;
  uint64_t generation_ = 0;
  std::optional<SessionTime> give_up_at_;

  // The retry cycle: running exactly while `last_attempt_at_` is set.
  std::optional<SessionTime> next_attempt_at_;
  uint64_t attempts_ = 0;
  SessionTime cycle_started_at_{};
  std::optional<SessionTime> last_attempt_at_;

  // What new connections get; commands and events update them.
  StreamParams stream_;
  Viewport viewport_;
  std::optional<proto::Key32> pinned_host_key_;
  bool audio_ = false;
  bool decode_audio_ = true;
  std::optional<bool> privacy_mode_;
  bool front_window_tracking_ = false;

  AudioDecoder audio_decoder_;
  bool finished_ = false;
};

// Worker bodies.
void resolve_thread_main(base::Sender<SessionMessage> inbox, std::string address, std::size_t endpoint_index,
                         uint64_t generation);
void receive_thread_main(base::Sender<SessionMessage> inbox, std::shared_ptr<net::UdpSocket> socket,
                         std::shared_ptr<std::atomic<bool>> stop_flag, uint64_t connection_id);

}  // namespace vt::client::detail
