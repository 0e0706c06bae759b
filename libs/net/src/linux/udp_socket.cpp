// UDP sockets on Linux: the receive queue's drop counter and truncation
// reported with each datagram.
#include <cstring>

#include "../platform_sockets.h"
#include "system_sockets.h"
#include "vt/net/udp_socket.h"

namespace vt::net {

int detail::grow_receive_buffer(const Socket& socket) {
  int want = kSocketReceiveBufferRequest;
  int granted = 0;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  socklen_t len = sizeof granted;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  // The system then reports with each datagram how many it dropped so far.
  int on = 1;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return granted;
}

bool UdpSocket::set_broadcast(bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool UdpSocket::send_to(std::span<const uint8_t> datagram, const SocketAddress& to) {
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  sockaddr_storage ss{};
  SockaddrLength len = to.to_sockaddr(ss);
  ssize_t n = ::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&ss), len);
  return n >= 0 && static_cast<std::size_t>(n) == datagram.size();
}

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
  if (n < 0) return {detail::is_timeout(last_socket_error()) ? RecvStatus::Timeout : RecvStatus::Error, 0, {}};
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

}  // namespace vt::net
