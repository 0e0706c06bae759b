/*
 * Opens TCP connections to one or several peers at once under a single deadline, each connect
 * started non-blocking and watched with poll_sockets until it is writable, reports an error, or
 * the deadline or a stop request ends it. The `pending` indexes tie the `results` slots still
 * connecting to the poll items built for each round. A stop request either wakes the poll through
 * a `Wake` or is seen after a short slice. A connected socket is put back in blocking mode before
 * it is returned, and connect_tcp is the one-peer case.
 */
#include "vt/net/tcp_connect.h"

#include <algorithm>
#include <optional>

#include "platform_sockets.h"

namespace vt::net {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so that a wait never ends early.
std::chrono::milliseconds poll_wait(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already passed gives 0, so poll_sockets returns at once and the deadline check
  // below ends the loop; 3.2 ms left gives 4 ms.
  return std::max(left, std::chrono::milliseconds{0});
}

struct Notify {
  const Wake* wake;
  void operator()() const noexcept { wake->notify(); }
};


}  // namespace

std::vector<TcpConnectResult> connect_tcp_each(std::span<const SocketAddress> peers, Clock::time_point deadline,
                                               std::stop_token stop) {
  std::vector<TcpConnectResult> results;
  results.reserve(peers.size());
  std::vector<std::size_t> pending;  // indexes into `results` still connecting
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto socket = Socket::open(peers[i].family(), Socket::Type::Stream);
    if (!socket) {
      results.emplace_back(std::unexpected(socket.error()));
      continue;
    }
    // Non-blocking, so connect returns at once; a connect still going on comes back as no error
    // and is settled by the loop.
    std::error_code e = socket->set_nonblocking(true);
    if (!e) e = socket->connect(peers[i]);
    if (e) {
      results.emplace_back(std::unexpected(e));
      continue;
    }
    results.emplace_back(std::move(*socket));
    pending.push_back(i);  // finished below, also when it connected at once
  }

  // A stop request wakes the wait.
  std::optional<Wake> wake;
  // Declared after `wake`, so it is destroyed first and its `Notify` never points at a destroyed
  // `Wake`.
  std::optional<std::stop_callback<Notify>> on_stop;
  // If no `Wake` can be opened, the 20 ms slices below still notice a stop.
  if (stop.stop_possible() && !pending.empty()) {
    if (auto w = Wake::open()) {
      wake = std::move(*w);
      on_stop.emplace(stop, Notify{&*wake});
    }
  }
  auto fail_pending = [&](std::error_code err) {
    for (std::size_t i : pending) results[i] = std::unexpected(err);
    pending.clear();
  };

  std::vector<PollItem> polls;
  while (!pending.empty()) {
    // Checked before every poll, so a token already stopped at the call cancels every pending
    // connect without waiting.
    if (stop.stop_requested()) {
      fail_pending(system_socket_error(SocketError::Canceled));
      break;
    }
    auto wait = poll_wait(deadline);
    polls.clear();
    // Built in `pending` order, so `polls[k]` belongs to `pending[k]` below; the wake item comes
    // last.
    for (std::size_t i : pending) polls.push_back(PollItem{.socket = results[i]->get(), .want_write = true});
    if (wake) polls.push_back(PollItem{.socket = wake->pollable(), .want_read = true});
    // Without a wake a stop is noticed at the latest after this slice.
    if (!wake && stop.stop_possible()) wait = std::min(wait, std::chrono::milliseconds{20});
    // Caps each wait (100 ms on Windows) so each pending socket's error is read again at least
    // that often.
    wait = std::min(wait, detail::connect_failure_check());
    auto ready = poll_sockets(polls, wait);
    if (!ready) {
      // An interrupted poll is retried with the wait worked out again from the deadline.
      if (ready.error() == SocketError::Interrupted) continue;
      fail_pending(ready.error());
      break;
    }
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      std::size_t i = pending[k];
      // Read even when poll flagged nothing, so a failed connect is caught on the next round.
      std::error_code err = results[i]->pending_error();
      if (!polls[k].ready() && !err) {
        still.push_back(i);
        continue;
      }
      if (!err) err = results[i]->set_nonblocking(false);
      if (err) results[i] = std::unexpected(err);
    }
    pending = std::move(still);
    // Tested after this round's results, so a connect that finished during the last poll still
    // succeeds.
    if (!pending.empty() && Clock::now() >= deadline) {
      fail_pending(system_socket_error(SocketError::TimedOut));
      break;
    }
  }
  return results;
}

TcpConnectResult connect_tcp(const SocketAddress& peer, Clock::time_point deadline, std::stop_token stop) {
  // One peer gives exactly one result, so `front()` always exists.
  return std::move(connect_tcp_each(std::span(&peer, 1), deadline, std::move(stop)).front());
}

}  // namespace vt::net
