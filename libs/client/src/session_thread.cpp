/*
 * Runs one session on its own thread around a SessionCore. The loop sleeps on the inbox until the
 * core's next timer, hands each message to the core, ticks it, and then flushes. Flushing carries
 * out the core's outputs (resolve threads, socket opens, sends and closes) and forwards its
 * events. Resolver and per-socket receive threads only post into the inbox. The shared queue
 * gauges are updated by receive threads on admission and by this thread when taking items.
 * spawn_session creates the channels and this state, starts the thread and attaches it to the
 * handle.
 */
#include "session_thread.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vt/base/log.h"
#include "vt/base/overloaded.h"
#include "vt/base/thread.h"
#include "vt/client/host_resolve.h"

namespace vt::client {

namespace detail {

using base::Overloaded;

namespace {

// With no timer, the wait is the idle wait. A timer that is due gives zero, and otherwise the time
// left is rounded up, so 2.3 ms left gives a 3 ms wait.
std::chrono::milliseconds wait_until(std::optional<SessionTime> wake, SessionTime now) {
  if (!wake) return SessionLimits::idle_wait;
  if (*wake <= now) return std::chrono::milliseconds::zero();
  // Rounded up, so the loop never wakes just before a timer and spins.
  auto left = *wake - now;
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

// ---- Worker threads ----------------------------------------------------------

void resolve_thread_main(base::Sender<SessionMessage> inbox, std::string address, std::size_t endpoint_index,
                         uint64_t generation) {
  // The result is tagged with endpoint index and generation, so the core can match it to the
  // request that made it.
  auto result = resolve_endpoint(address);
  inbox.send(SessionMessage::Resolved{endpoint_index, generation, std::move(result)});
}

void receive_thread_main(base::Sender<SessionMessage> inbox, std::shared_ptr<net::UdpSocket> socket,
                         std::shared_ptr<std::atomic<bool>> stop_flag, uint64_t connection_id,
                         std::shared_ptr<SessionShared> shared) {
  // One buffer is reused for every receive. Each accepted datagram is copied out at exactly its
  // received length.
  std::vector<uint8_t> buffer(net::kReceiveBufferBytes);
  // The stop flag is checked only between receives, so the socket's receive timeout bounds how
  // late a stop is noticed.
  while (!stop_flag->load()) {
    auto r = socket->receive(buffer);
    switch (r.status) {
      case net::UdpSocket::RecvStatus::Timeout:
      case net::UdpSocket::RecvStatus::Oversized:  // dropped whole, never parsed cut short
        continue;
      case net::UdpSocket::RecvStatus::Error:
        // After an error it pauses 20 ms, so a socket that keeps failing doesn't spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case net::UdpSocket::RecvStatus::Datagram:
        break;
    }
    if (!shared->queues().admit_datagram()) continue;  // the session thread is behind: dropped, counted
    proto::Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size));
    // A failed send into the inbox ends this thread.
    if (!inbox.send(SessionMessage::Datagram{connection_id, std::move(bytes)})) return;
  }
}

// ---- The session thread -------------------------------------------------------

SessionThread::SessionThread(SessionConfig config, SessionSide side)
    : clock_(side.start),
      inbox_sender_(std::move(side.inbox_sender)),
      inbox_(std::move(side.inbox)),
      events_(std::move(side.events)),
      shared_(std::move(side.shared)),
      core_(std::move(config), shared_) {}

SessionThread::~SessionThread() {
  // Stop flags are raised so the detached receive threads leave their loops. They still hold the
  // sockets through their shared pointers.
  for (auto& [id, socket] : sockets_) socket.stop_flag->store(true);
}

void SessionThread::run() {
  try {
    // Outputs from start are flushed before the loop's first wait.
    core_.start(now());
    flush(now());
    run_loop();
  } catch (const std::exception& e) {
    // A fatal fault inside the session (the system random source failed):
    // the owner still hears how the session ended.
    base::log_error("session thread failed: {}", e.what());
    // Whatever the failure, the core is told, so its Closed still reaches the owner.
    core_.fail(SessionError::network(e.what()));
  }
  // Shutdown and its final flush run on both normal and failed exits, delivering the last events
  // before the sockets stop.
  core_.shutdown(now());
  flush(now());
  for (auto& [id, socket] : sockets_) socket.stop_flag->store(true);
  sockets_.clear();
}

void SessionThread::run_loop() {
  while (!core_.finished()) {
    // Sleep on the inbox until the core's earliest timer; then drain it.
    auto wait = wait_until(core_.next_wake(), now());
    // The loop waits at most until the next timer, then drains the rest of the inbox without
    // waiting. It checks for the end after each message.
    auto first = inbox_.recv_timeout(wait);
    if (first) {
      handle_session_message(std::move(*first), now());
      while (!core_.finished()) {
        auto more = inbox_.try_recv();
        if (!more) break;
        handle_session_message(std::move(*more), now());
      }
    }
    if (core_.finished()) break;
    auto t = now();
    // tick runs on every pass, whether a message or the timer woke the loop. One time value serves
    // both tick and flush.
    core_.tick(t);
    flush(t);
  }
}

void SessionThread::handle_session_message(SessionMessage message, SessionTime now) {
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SessionMessage::Datagram>) {
          // Taking a datagram balances admit_datagram in the receive thread.
          shared_->queues().datagram_taken();
          core_.handle_datagram(m.socket_id, m.bytes, now);
        } else if constexpr (std::is_same_v<T, SessionMessage::Resolved>) {
          core_.handle_resolved(std::move(m), now);
        } else {
          core_.handle_command(std::move(m.command), now);
        }
      },
      std::move(message.value));
  // Flushing after each message sends its effects now rather than at the next tick.
  flush(now);
}

void SessionThread::flush(SessionTime now) {
  // Failed opens are collected during a pass and reported afterwards. The core may react with new
  // outputs, so the loop repeats until a pass has no failures.
  for (;;) {
    std::vector<std::pair<uint64_t, std::string>> failed;
    for (auto& output : core_.take_outputs()) {
      std::visit(Overloaded{
                     [&](SessionOutput::Resolve& r) { start_resolve(r); },
                     [&](SessionOutput::Open& o) { open_socket(o.id, o.address, failed); },
                     [&](SessionOutput::Send& s) {
                       // A send for an unknown socket id is skipped. Its buffer is given back to
                       // the core either way.
                       if (auto it = sockets_.find(s.id); it != sockets_.end()) it->second.socket->send(s.bytes);
                       core_.recycle(std::move(s));
                     },
                     [&](SessionOutput::Close& c) { close_socket(c.id); },
                 },
                 output.value);
    }
    for (auto& event : core_.take_events()) events_.send(std::move(event));
    if (failed.empty()) return;
    for (auto& [id, error] : failed) core_.handle_open_failed(id, std::move(error), now);
  }
}

void SessionThread::start_resolve(const SessionOutput::Resolve& resolve) {
  try {
    // The thread is detached and posts through its own copy of the inbox sender.
    base::spawn_detached("vantrel-resolve", [inbox = inbox_sender_, address = resolve.address,
                                             i = resolve.endpoint_index, generation = resolve.generation]() mutable {
      resolve_thread_main(std::move(inbox), std::move(address), i, generation);
    });
  } catch (const std::exception&) {
    // Skipped: the core still waits for its answer, and the connect time limit ends the session.
  }
}

void SessionThread::open_socket(uint64_t id, const net::SocketAddress& address,
                                std::vector<std::pair<uint64_t, std::string>>& failed) {
  auto socket = net::UdpSocket::connect_to(address);
  if (!socket) {
    // The failure isn't reported here. It goes into failed for flush to pass on after the current
    // batch.
    failed.emplace_back(id, socket.error());
    return;
  }
  (*socket)->set_receive_timeout(net::kReceiveTimeout);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    base::spawn_detached("vantrel-receive",
                         [inbox = inbox_sender_, sock = *socket, stop, id, shared = shared_]() mutable {
                           receive_thread_main(std::move(inbox), std::move(sock), std::move(stop), id,
                                               std::move(shared));
                         });
  } catch (const std::exception&) {
    // Without its receive thread the connection hears nothing and fails by its silence timer.
  }
  // The socket is recorded even if its receive thread failed to start.
  sockets_[id] = Socket{*socket, std::move(stop)};
}

void SessionThread::close_socket(uint64_t id) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return;
  // Raising the flag before erasing lets the receive thread exit. The socket lives on until that
  // thread drops its reference.
  it->second.stop_flag->store(true);
  sockets_.erase(it);
}

}  // namespace detail

std::shared_ptr<SessionHandle> spawn_session(SessionConfig config) {
  auto [handle, side] = make_session_channels();
  auto state = std::make_shared<detail::SessionThread>(std::move(config), std::move(side));
  try {
    // The lambda holds its own reference to the state, so the thread keeps the session alive after
    // this function returns.
    auto thread = base::spawn_named("vantrel-session", [state]() mutable {
      state->run();
      state.reset();  // releases the connections, the decoder, the inbox and the event sender here
    });
    handle->attach_thread(std::move(thread));
  } catch (const std::system_error&) {
    // A failure to start the thread reaches the caller as a runtime_error, and no handle is
    // returned.
    throw std::runtime_error("spawn the session thread");
  }
  return handle;
}

}  // namespace vt::client
