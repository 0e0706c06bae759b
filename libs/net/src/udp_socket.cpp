#include "vt/net/udp_socket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "system_sockets.h"

namespace vt::net {

namespace {

std::string system_text(const std::error_code& e) { return e.message(); }

// Asks for `kSocketReceiveBufferRequest`: beyond the system's limit where the
// process may (Linux: SO_RCVBUFFORCE needs CAP_NET_ADMIN), else up to that
// limit. Returns what the system granted.
int grow_receive_buffer(const Socket& socket) {
  int want = kSocketReceiveBufferRequest;
  int granted = 0;
#ifdef _WIN32
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want), sizeof want);
  int len = sizeof granted;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &len) != 0) return 0;
#else
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  socklen_t len = sizeof granted;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  // The system then reports with each datagram how many it dropped so far.
  int on = 1;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
#endif
  return granted;
}

// A receive that found no datagram in time.
bool is_timeout(const std::error_code& e) {
  return e == SocketError::WouldBlock || e == SocketError::Interrupted || e == SocketError::TimedOut;
}

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::open(const SocketAddress& local,
                                                                        const SocketAddress* peer) {
  auto socket = Socket::open(local.family(), Socket::Type::Datagram);
  if (!socket) return std::unexpected(system_text(socket.error()));
  int granted = grow_receive_buffer(*socket);
  if (auto e = socket->bind(local)) return std::unexpected(system_text(e));
  if (peer != nullptr) {
    if (auto e = socket->connect(*peer)) return std::unexpected(system_text(e));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(*socket), peer ? *peer : SocketAddress{}, granted));
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::connect_to(const SocketAddress& peer) {
  SocketAddress any = peer.is_v4() ? SocketAddress::v4({}, 0) : SocketAddress::v6({}, 0);
  return open(any, &peer);
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::bind_to(const SocketAddress& local) {
  return open(local, nullptr);
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return !socket_.set_receive_timeout(timeout);
}

bool UdpSocket::set_broadcast(bool on) {
#ifdef _WIN32
  BOOL value = on ? TRUE : FALSE;
  return ::setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value), sizeof value) == 0;
#else
  int value = on ? 1 : 0;
  return ::setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
#endif
}

bool UdpSocket::send(std::span<const uint8_t> datagram) {
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  auto n = socket_.send(datagram);
  return n && *n == datagram.size();
}

bool UdpSocket::send_to(std::span<const uint8_t> datagram, const SocketAddress& to) {
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  sockaddr_storage ss{};
  SockaddrLength len = to.to_sockaddr(ss);
#ifdef _WIN32
  int n = ::sendto(socket_.get(), reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
                   reinterpret_cast<const sockaddr*>(&ss), len);
#else
  ssize_t n = ::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&ss), len);
#endif
  return n >= 0 && static_cast<std::size_t>(n) == datagram.size();
}

#ifdef _WIN32
// Windows fills the buffer with the start of a datagram that does not fit,
// drops the rest and says so (WSAEMSGSIZE): it is dropped whole here.
UdpSocket::RecvResult UdpSocket::receive(std::span<uint8_t> buffer) {
  sockaddr_storage from{};
  int from_len = sizeof from;
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  int n = ::recvfrom(socket_.get(), reinterpret_cast<char*>(buffer.data()), size, 0,
                     reinterpret_cast<sockaddr*>(&from), &from_len);
  const std::error_code err = n == SOCKET_ERROR ? last_socket_error() : std::error_code{};
  if (err && err != SocketError::MessageTooLong) {
    return {is_timeout(err) ? RecvStatus::Timeout : RecvStatus::Error, 0, {}};
  }
  SocketAddress sender =
      SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_len).value_or(peer_);
  if (err) return {RecvStatus::Oversized, 0, sender};
  return {RecvStatus::Datagram, static_cast<std::size_t>(n), sender};
}
#else
UdpSocket::RecvResult UdpSocket::receive(std::span<uint8_t> buffer) {
  iovec iov{buffer.data(), buffer.size()};
  sockaddr_storage from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))] = {};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC makes the system report the datagram's real length, so a datagram
  // that did not fit is recognised and dropped rather than parsed cut short.
  ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_TRUNC);
  if (n < 0) return {is_timeout(last_socket_error()) ? RecvStatus::Timeout : RecvStatus::Error, 0, {}};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t dropped = 0;
      std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
      dropped_.store(dropped, std::memory_order_relaxed);
    }
  }
  SocketAddress sender =
      SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen).value_or(peer_);
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > buffer.size()) {
    return {RecvStatus::Oversized, 0, sender};
  }
  return {RecvStatus::Datagram, static_cast<std::size_t>(n), sender};
}
#endif

SocketAddress UdpSocket::local_address() const { return socket_.local_address().value_or(SocketAddress{}); }

}  // namespace vt::net
