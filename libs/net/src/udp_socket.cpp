/*
 * Opens UDP sockets bound to a local address and, when a peer is given, connected to it, turning
 * system errors into message text. The receive buffer is grown before binding and the size granted
 * is kept with the socket.
 */
#include "vt/net/udp_socket.h"

#include "platform_sockets.h"

namespace vt::net {

namespace {

std::string system_text(const std::error_code& e) { return e.message(); }

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::open(const SocketAddress& local,
                                                                        const SocketAddress* peer) {
  auto socket = Socket::open(local.family(), Socket::Type::Datagram);
  if (!socket) return std::unexpected(system_text(socket.error()));
  // A failure here is not fatal; the size returned is whatever the system reports.
  int granted = detail::grow_receive_buffer(*socket);
  if (auto e = socket->bind(local)) return std::unexpected(system_text(e));
  if (peer != nullptr) {
    if (auto e = socket->connect(*peer)) return std::unexpected(system_text(e));
  }
  // Without a peer the stored peer is a default address.
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(*socket), peer ? *peer : SocketAddress{}, granted));
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::connect_to(const SocketAddress& peer) {
  // The wildcard address of the peer's family with port 0, so the system chooses the local port.
  SocketAddress any = peer.is_v4() ? SocketAddress::v4({}, 0) : SocketAddress::v6({}, 0);
  return open(any, &peer);
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::bind_to(const SocketAddress& local) {
  return open(local, nullptr);
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return !socket_.set_receive_timeout(timeout);
}

bool UdpSocket::send(std::span<const uint8_t> datagram) {
  // Lengths of 2^31 bytes or more are refused, since the system's send takes an int length.
  if (datagram.size() >= (std::size_t{1} << 31)) return false;
  auto n = socket_.send(datagram);
  // A partial send counts as failure.
  return n && *n == datagram.size();
}

SocketAddress UdpSocket::local_address() const { return socket_.local_address().value_or(SocketAddress{}); }

}  // namespace vt::net
