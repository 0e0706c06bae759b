// UDP sockets on Windows: Winsock's calls.
#include <algorithm>
#include <climits>

#include "../platform_sockets.h"
#include "system_sockets.h"
#include "vt/net/udp_socket.h"

namespace vt::net {

// Asks for kSocketReceiveBufferRequest, ignores a refusal, and returns the size the system then
// reports, or 0 if that cannot be read.
int detail::grow_receive_buffer(const Socket& socket) {
  int want = kSocketReceiveBufferRequest;
  int granted = 0;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want), sizeof want);
  int len = sizeof granted;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &len) != 0) return 0;
  return granted;
}

bool UdpSocket::set_broadcast(bool on) {
  BOOL value = on ? TRUE : FALSE;
  return ::setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool UdpSocket::send_to(std::span<const uint8_t> datagram, const SocketAddress& to) {
  // Lengths must fit the int that sendto takes.
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  sockaddr_storage ss{};
  SockaddrLength len = to.to_sockaddr(ss);
  int n = ::sendto(socket_.get(), reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
                   reinterpret_cast<const sockaddr*>(&ss), len);
  // A partial send counts as failure.
  return n >= 0 && static_cast<std::size_t>(n) == datagram.size();
}

// Windows fills the buffer with the start of a datagram that does not fit,
// drops the rest and says so (WSAEMSGSIZE): it is dropped whole here.
UdpSocket::RecvResult UdpSocket::receive(std::span<uint8_t> buffer) {
  sockaddr_storage from{};
  int from_len = sizeof from;
  // A buffer over INT_MAX bytes is offered as INT_MAX bytes.
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  int n = ::recvfrom(socket_.get(), reinterpret_cast<char*>(buffer.data()), size, 0,
                     reinterpret_cast<sockaddr*>(&from), &from_len);
  const std::error_code err = n == SOCKET_ERROR ? last_socket_error() : std::error_code{};
  // A too-long datagram is not an error here, so it can be reported as Oversized below; timeouts
  // become Timeout.
  if (err && err != SocketError::MessageTooLong) {
    return {detail::is_timeout(err) ? RecvStatus::Timeout : RecvStatus::Error, 0, {}};
  }
  SocketAddress sender =
      SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_len).value_or(peer_);
  // Oversized carries length 0, since the bytes in the buffer are only part of the datagram.
  if (err) return {RecvStatus::Oversized, 0, sender};
  return {RecvStatus::Datagram, static_cast<std::size_t>(n), sender};
}

}  // namespace vt::net
