// Sockets on Linux: file descriptors, errno, poll and an eventfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "system_sockets.h"
#include "vt/net/socket.h"

namespace vt::net {

// Nothing needs starting on Linux. Shared code calls this before any socket use.
void start_sockets() {}

// Reads errno, so call it straight after the failing call, before anything else that may overwrite
// errno.
std::error_code last_socket_error() { return {errno, std::system_category()}; }

namespace {
// Any nonzero return code means failure and is reported through errno.
std::error_code result(int rc) { return rc == 0 ? std::error_code{} : last_socket_error(); }
}  // namespace

std::expected<Socket, std::error_code> Socket::open(SocketAddress::Family family, Type type) {
  // Any family other than V4 opens an IPv6 socket. SOCK_CLOEXEC is set at creation, so no fork and
  // exec can slip in before the flag is set.
  Socket s(::socket(family == SocketAddress::Family::V4 ? AF_INET : AF_INET6,
                    (type == Type::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(last_socket_error());
  return s;
}

void Socket::reset(NativeSocket socket) {
  // A negative descriptor is stored as `kNoSocket`. The old descriptor is swapped out before it is
  // closed, and is closed only if it was valid.
  NativeSocket old = std::exchange(socket_, socket < 0 ? kNoSocket : socket);
  if (old >= 0) ::close(old);
}

std::error_code Socket::set_nonblocking(bool on) {
  // Reads the flags first so that only O_NONBLOCK changes.
  int flags = ::fcntl(socket_, F_GETFL);
  if (flags < 0) return last_socket_error();
  return result(::fcntl(socket_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

std::error_code Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  // SO_RCVTIMEO treats zero as wait forever, so the timeout is clamped to 1 ms. 1500 ms becomes 1
  // s and 500000 µs.
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return result(::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

std::error_code Socket::set_no_delay(bool on) {
  int value = on ? 1 : 0;
  return result(::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value));
}

std::error_code Socket::bind(const SocketAddress& local) {
  sockaddr_storage ss{};
  socklen_t len = local.to_sockaddr(ss);
  return result(::bind(socket_, reinterpret_cast<const sockaddr*>(&ss), len));
}

std::error_code Socket::connect(const SocketAddress& peer) {
  sockaddr_storage ss{};
  socklen_t len = peer.to_sockaddr(ss);
  // On a non-blocking socket EINPROGRESS means the connect has started, not that it failed. The
  // outcome is read later with `pending_error` once poll reports the socket.
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) return {};
  return last_socket_error();
}

std::error_code Socket::listen(int backlog) { return result(::listen(socket_, backlog)); }

std::expected<Socket, std::error_code> Socket::accept() {
  // The peer's address is not collected here. SOCK_CLOEXEC is set on the new descriptor in the
  // same call.
  Socket s(::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC));
  if (!s) return std::unexpected(last_socket_error());
  return s;
}

std::error_code Socket::pending_error() {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears the pending error, so a second call returns success.
  if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_socket_error();
  return err == 0 ? std::error_code{} : std::error_code(err, std::system_category());
}

void Socket::shutdown() { (void)::shutdown(socket_, SHUT_RDWR); }

std::expected<std::size_t, std::error_code> Socket::send(std::span<const uint8_t> bytes) {
  // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE that
  // would end the process.
  ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> Socket::receive(std::span<uint8_t> buffer) {
  // A result of 0 on a stream socket means the peer closed its side.
  ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> poll_sockets(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polls;
  polls.reserve(items.size());
  for (const auto& item : items) {
    polls.push_back(pollfd{static_cast<int>(item.socket), static_cast<short>((item.want_read ? POLLIN : 0) | (item.want_write ? POLLOUT : 0)), 0});
  }
  // A negative timeout waits forever. Longer waits are capped at INT_MAX ms, the most poll takes.
  const int wait = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
  // An interrupted poll (EINTR) is returned as an error, not retried.
  int rc = ::poll(polls.data(), polls.size(), wait);
  if (rc < 0) return std::unexpected(last_socket_error());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (polls[i].revents & POLLIN) != 0;
    items[i].writable = (polls[i].revents & POLLOUT) != 0;
    // poll reports error, hang-up and invalid descriptor even when they were not asked for.
    items[i].failed = (polls[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return static_cast<std::size_t>(rc);
}

std::expected<Wake, std::error_code> Wake::open() {
  Wake w;
  // Non-blocking, so `drain` returns at once when nothing was notified.
  w.receiver_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w.receiver_) return std::unexpected(last_socket_error());
  return w;
}

void Wake::notify() const noexcept { (void)::eventfd_write(receiver_.get(), 1); }

void Wake::drain() const noexcept {
  // One read resets the eventfd counter to zero, however many notifications came before.
  eventfd_t count = 0;
  (void)::eventfd_read(receiver_.get(), &count);
}

}  // namespace vt::net
