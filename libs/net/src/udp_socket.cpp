#include "vt/net/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace vt::net {

namespace {

std::string system_text(int err) { return std::strerror(err); }

// Asks for `kSocketReceiveBufferRequest`: beyond the system's limit where the
// process may (SO_RCVBUFFORCE needs CAP_NET_ADMIN), else up to that limit.
// Returns what the system granted.
int grow_receive_buffer(int fd) {
  int want = kSocketReceiveBufferRequest;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  return granted;
}

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::open(const SocketAddress& local,
                                                                        const SocketAddress* peer) {
  base::OwnedFd fd(::socket(local.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_text(errno));
  int granted = grow_receive_buffer(fd.get());
  // The system then reports with each datagram how many it dropped so far.
  int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);

  sockaddr_storage ss{};
  socklen_t len = local.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return std::unexpected(system_text(errno));
  if (peer != nullptr) {
    len = peer->to_sockaddr(ss);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      return std::unexpected(system_text(errno));
    }
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(fd), peer ? *peer : SocketAddress{}, granted));
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::connect_to(const SocketAddress& peer) {
  SocketAddress any = peer.is_v4() ? SocketAddress::v4({}, 0) : SocketAddress::v6({}, 0);
  return open(any, &peer);
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::bind_to(const SocketAddress& local) {
  return open(local, nullptr);
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::set_broadcast(bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool UdpSocket::send(std::span<const uint8_t> datagram) {
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  return n >= 0 && static_cast<std::size_t>(n) == datagram.size();
}

bool UdpSocket::send_to(std::span<const uint8_t> datagram, const SocketAddress& to) {
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  sockaddr_storage ss{};
  socklen_t len = to.to_sockaddr(ss);
  ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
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
  ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_TRUNC);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {RecvStatus::Timeout, 0, {}};
    return {RecvStatus::Error, 0, {}};
  }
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

SocketAddress UdpSocket::local_address() const { return local_address_of(fd_.get()).value_or(SocketAddress{}); }

}  // namespace vt::net
