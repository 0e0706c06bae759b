/*
 * Wraps a POSIX datagram socket tied to one peer. connect_to creates it, binds it to the family's
 * wildcard address with a system-chosen port, and connects it, so send and receive need no
 * address. receive sorts each call into timeout, error, oversized or a datagram with its length.
 * The descriptor is closed when the object is destroyed.
 */
#include "vt/client/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::client {

namespace {
std::string system_text(int err) { return std::strerror(err); }
}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::connect_to(const SocketAddress& peer) {
  const int family = peer.is_v4() ? AF_INET : AF_INET6;
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_text(errno));

  // A zeroed address of the peer's family binds to any local address on port 0, so the system
  // picks the port.
  sockaddr_storage local{};
  socklen_t local_len = 0;
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&local, &in, sizeof in);
    local_len = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&local, &in6, sizeof in6);
    local_len = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(fd);
    return std::unexpected(system_text(err));
  }
  sockaddr_storage remote{};
  socklen_t remote_len = peer.to_sockaddr(remote);
  // Connecting a UDP socket fixes its peer. The system then delivers only that peer's datagrams,
  // and plain send needs no address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remote_len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(system_text(err));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, peer));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  // Below 1 ms the timeout is raised to 1 ms, since a zero SO_RCVTIMEO would block forever. For
  // example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::send(std::span<const uint8_t> datagram) {
  // Sizes of 2^31 bytes or more are refused without a system call. MSG_NOSIGNAL keeps a failing
  // send from raising SIGPIPE, and a partial send counts as failure.
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  return n >= 0 && static_cast<std::size_t>(n) == datagram.size();
}

UdpSocket::RecvResult UdpSocket::receive(std::span<uint8_t> buffer) {
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // MSG_TRUNC makes the system report the datagram's real length, so a datagram
  // that did not fit is recognised and dropped rather than parsed cut short.
  ssize_t n = ::recvmsg(fd_, &msg, MSG_TRUNC);
  if (n < 0) {
    int err = errno;
    // EAGAIN and EWOULDBLOCK mean the receive timeout ran out. EINTR is treated the same way, so
    // the caller simply tries again.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {RecvStatus::Timeout, 0};
    return {RecvStatus::Error, 0};
  }
  // With MSG_TRUNC the returned length can exceed the buffer, so either sign means the datagram
  // didn't fit.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > buffer.size()) {
    return {RecvStatus::Oversized, 0};
  }
  return {RecvStatus::Datagram, static_cast<std::size_t>(n)};
}

SocketAddress UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If the socket's address can't be read or converted, an empty SocketAddress is returned.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len).value_or(SocketAddress{});
}

}  // namespace vt::client
