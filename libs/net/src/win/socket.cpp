// Sockets on Windows: Winsock's SOCKETs (started once per process),
// WSAGetLastError, ioctlsocket, WSAPoll, and a loopback UDP pair in place of
// an eventfd.
#include <algorithm>
#include <climits>
#include <type_traits>
#include <vector>

#include "system_sockets.h"
#include "vt/net/socket.h"

namespace vt::net {

// A SOCKET fits `NativeSocket` both ways, INVALID_SOCKET as `kNoSocket`.
static_assert(sizeof(NativeSocket) == sizeof(SOCKET));
static_assert(static_cast<SOCKET>(kNoSocket) == INVALID_SOCKET);

void start_sockets() {
  // Once per process, before the first socket; never cleaned up (sockets may
  // live until the process ends).
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::error_code last_socket_error() { return {::WSAGetLastError(), std::system_category()}; }

namespace {

std::error_code result(int rc) { return rc == 0 ? std::error_code{} : last_socket_error(); }

int clamp_length(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

std::expected<Socket, std::error_code> Socket::open(SocketAddress::Family family, Type type) {
  start_sockets();
  const bool stream = type == Type::Stream;
  Socket s(::WSASocketW(family == SocketAddress::Family::V4 ? AF_INET : AF_INET6, stream ? SOCK_STREAM : SOCK_DGRAM,
                        stream ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return std::unexpected(last_socket_error());
  if (!stream) {
    // A datagram answered by "port unreachable" would otherwise fail the next
    // receive of an unconnected socket, which hears everyone: Linux reports
    // such errors only to connected sockets, and so do we.
    BOOL report = FALSE;
    DWORD returned = 0;
    (void)::WSAIoctl(s.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  return s;
}

void Socket::reset(NativeSocket socket) {
  NativeSocket old = std::exchange(socket_, socket);
  if (old != kNoSocket) ::closesocket(old);
}

std::error_code Socket::set_nonblocking(bool on) {
  u_long value = on ? 1 : 0;
  return result(::ioctlsocket(socket_, FIONBIO, &value));
}

std::error_code Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 1, INT_MAX));
  return result(::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms));
}

std::error_code Socket::set_no_delay(bool on) {
  BOOL value = on ? TRUE : FALSE;
  return result(::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value));
}

std::error_code Socket::bind(const SocketAddress& local) {
  sockaddr_storage ss{};
  int len = local.to_sockaddr(ss);
  return result(::bind(socket_, reinterpret_cast<const sockaddr*>(&ss), len));
}

std::error_code Socket::connect(const SocketAddress& peer) {
  sockaddr_storage ss{};
  int len = peer.to_sockaddr(ss);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return {};
  // A non-blocking connect that goes on reports "would block" here.
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return {};
  return {err, std::system_category()};
}

std::error_code Socket::listen(int backlog) { return result(::listen(socket_, backlog)); }

std::expected<Socket, std::error_code> Socket::accept() {
  Socket s(::accept(socket_, nullptr, nullptr));
  if (!s) return std::unexpected(last_socket_error());
  // An accepted socket takes the listening one's non-blocking mode; ours are
  // blocking, as on Linux.
  if (auto e = s.set_nonblocking(false)) return std::unexpected(e);
  return s;
}

std::error_code Socket::pending_error() {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return last_socket_error();
  }
  return err == 0 ? std::error_code{} : std::error_code(err, std::system_category());
}

void Socket::shutdown() { (void)::shutdown(socket_, SD_BOTH); }

std::expected<std::size_t, std::error_code> Socket::send(std::span<const uint8_t> bytes) {
  int n = ::send(socket_, reinterpret_cast<const char*>(bytes.data()), clamp_length(bytes.size()), 0);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> Socket::receive(std::span<uint8_t> buffer) {
  int n = ::recv(socket_, reinterpret_cast<char*>(buffer.data()), clamp_length(buffer.size()), 0);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> poll_sockets(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> polls;
  polls.reserve(items.size());
  for (const auto& item : items) {
    WSAPOLLFD p{};
    p.fd = item.socket;
    p.events = static_cast<SHORT>((item.want_read ? POLLRDNORM : 0) | (item.want_write ? POLLWRNORM : 0));
    polls.push_back(p);
  }
  const INT wait = timeout.count() < 0 ? -1 : static_cast<INT>(std::min<int64_t>(timeout.count(), INT_MAX));
  int rc = ::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), wait);
  if (rc == SOCKET_ERROR) return std::unexpected(last_socket_error());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (polls[i].revents & (POLLRDNORM | POLLRDBAND)) != 0;
    items[i].writable = (polls[i].revents & POLLWRNORM) != 0;
    items[i].failed = (polls[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return static_cast<std::size_t>(rc);
}

// Two UDP sockets on 127.0.0.1, each connected to the other: a byte sent by
// one makes the other readable. Both are non-blocking, so a full queue never
// holds up `notify` (a wake-up is waiting then anyway).
std::expected<Wake, std::error_code> Wake::open() {
  Wake w;
  const auto loopback = SocketAddress::v4({127, 0, 0, 1}, 0);
  for (Socket* s : {&w.receiver_, &w.sender_}) {
    auto opened = Socket::open(SocketAddress::Family::V4, Socket::Type::Datagram);
    if (!opened) return std::unexpected(opened.error());
    *s = std::move(*opened);
    if (auto e = s->bind(loopback)) return std::unexpected(e);
    if (auto e = s->set_nonblocking(true)) return std::unexpected(e);
  }
  auto receiver_at = w.receiver_.local_address();
  auto sender_at = w.sender_.local_address();
  if (!receiver_at || !sender_at) return std::unexpected(last_socket_error());
  if (auto e = w.sender_.connect(*receiver_at)) return std::unexpected(e);
  if (auto e = w.receiver_.connect(*sender_at)) return std::unexpected(e);
  return w;
}

void Wake::notify() const noexcept {
  const char one = 1;
  (void)::send(sender_.get(), &one, 1, 0);
}

void Wake::drain() const noexcept {
  char buf[64];
  while (::recv(receiver_.get(), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace vt::net
