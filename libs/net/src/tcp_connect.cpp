#include "vt/net/tcp_connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

namespace vt::net {

namespace {

using Clock = std::chrono::steady_clock;

struct Wake {
  int fd;
  void operator()() const noexcept { (void)::eventfd_write(fd, 1); }
};

std::error_code system_error(int err) { return {err, std::system_category()}; }
std::error_code last_error() { return system_error(errno); }

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Milliseconds until `deadline`, rounded up so that a wait never ends early.
int poll_wait(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

std::vector<TcpConnectResult> connect_tcp_each(std::span<const SocketAddress> peers, Clock::time_point deadline,
                                               std::stop_token stop) {
  std::vector<TcpConnectResult> results;
  results.reserve(peers.size());
  std::vector<std::size_t> pending;  // indexes into `results` still connecting
  for (std::size_t i = 0; i < peers.size(); ++i) {
    base::OwnedFd fd(::socket(peers[i].is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      results.emplace_back(std::unexpected(last_error()));
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = peers[i].to_sockaddr(ss);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      results.emplace_back(std::unexpected(last_error()));
      continue;
    }
    results.emplace_back(std::move(fd));
    pending.push_back(i);  // finished below, also when it connected at once
  }

  // A stop request writes to the eventfd, which wakes the poll.
  base::OwnedFd wake;
  std::optional<std::stop_callback<Wake>> on_stop;
  if (stop.stop_possible() && !pending.empty()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake) on_stop.emplace(stop, Wake{wake.get()});
  }
  auto fail_pending = [&](int err) {
    for (std::size_t i : pending) results[i] = std::unexpected(system_error(err));
    pending.clear();
  };

  std::vector<pollfd> polls;
  while (!pending.empty()) {
    if (stop.stop_requested()) {
      fail_pending(ECANCELED);
      break;
    }
    int wait = poll_wait(deadline);
    polls.clear();
    for (std::size_t i : pending) polls.push_back(pollfd{results[i]->get(), POLLOUT, 0});
    if (wake) polls.push_back(pollfd{wake.get(), POLLIN, 0});
    // Without an eventfd a stop is noticed at the latest after this slice.
    if (!wake && stop.stop_possible()) wait = std::min(wait, 20);
    int rc = ::poll(polls.data(), polls.size(), wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail_pending(errno);
      break;
    }
    if (rc == 0 && Clock::now() >= deadline) {
      fail_pending(ETIMEDOUT);
      break;
    }
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      std::size_t i = pending[k];
      if (polls[k].revents == 0) {
        still.push_back(i);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(results[i]->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0 && !set_blocking(results[i]->get())) err = errno;
      if (err != 0) results[i] = std::unexpected(system_error(err));
    }
    pending = std::move(still);
  }
  return results;
}

TcpConnectResult connect_tcp(const SocketAddress& peer, Clock::time_point deadline, std::stop_token stop) {
  return std::move(connect_tcp_each(std::span(&peer, 1), deadline, std::move(stop)).front());
}

}  // namespace vt::net
