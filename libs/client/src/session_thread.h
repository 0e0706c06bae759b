#pragma once
// The body of a host session thread (see vt/client/session.h): it moves the
// inbox's messages into the `SessionCore`, wakes it at its timers, carries out
// its outputs on sockets and worker threads, and passes its events on.
// The two worker bodies at the end run on their own threads and only post
// into the inbox.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vt/base/channel.h"
#include "vt/base/clock.h"
#include "vt/client/session.h"
#include "vt/client/session_core.h"
#include "vt/client/session_handle.h"
#include "vt/net/udp_socket.h"

namespace vt::client::detail {

using base::SessionTime;

class SessionThread {
 public:
  SessionThread(SessionConfig config, SessionSide side);
  ~SessionThread();

  // The whole life of the session: the core's start, the loop, the end.
  void run();

 private:
  // The socket of one connection, shared with its receive thread.
  struct Socket {
    std::shared_ptr<net::UdpSocket> socket;
    std::shared_ptr<std::atomic<bool>> stop_flag;
  };

  SessionTime now() const { return clock_.now(); }
  void run_loop();
  void handle_session_message(SessionMessage message, SessionTime now);
  // Carries out the core's outputs and passes its events on, until it has nothing more.
  void flush(SessionTime now);
  void open_socket(uint64_t id, const net::SocketAddress& address, std::vector<std::pair<uint64_t, std::string>>& failed);
  void close_socket(uint64_t id);
  void start_resolve(const SessionOutput::Resolve& resolve);

  base::SessionClock clock_;
  base::Sender<SessionMessage> inbox_sender_;
  base::Receiver<SessionMessage> inbox_;
  base::Sender<SessionEvent> events_;
  std::shared_ptr<SessionShared> shared_;
  SessionCore core_;
  std::map<uint64_t, Socket> sockets_;
};

// Worker bodies.
void resolve_thread_main(base::Sender<SessionMessage> inbox, std::string address, std::size_t endpoint_index,
                         uint64_t generation);
void receive_thread_main(base::Sender<SessionMessage> inbox, std::shared_ptr<net::UdpSocket> socket,
                         std::shared_ptr<std::atomic<bool>> stop_flag, uint64_t connection_id,
                         std::shared_ptr<SessionShared> shared);

}  // namespace vt::client::detail
