/*
 * Opens a UDP socket and binds it to the IPv4 or IPv6 loopback address on port 0, letting the
 * system pick the port, then reads back the bound address. Any failure leaves ok() false and the
 * port 0.
 */
#include "loopback_udp.h"

namespace vt::client::testing {

LoopbackUdp::LoopbackUdp(bool v6) {
  const auto family = v6 ? net::SocketAddress::Family::V6 : net::SocketAddress::Family::V4;
  auto opened = net::Socket::open(family, net::Socket::Type::Datagram);
  if (!opened) return;
  socket_ = std::move(*opened);
  const net::SocketAddress loopback = v6 ? net::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)
                                         : net::SocketAddress::v4({127, 0, 0, 1}, 0);
  // bind reports an error value, so success is its absence.
  ok_ = !socket_.bind(loopback);
  if (auto bound = ok_ ? socket_.local_address() : std::nullopt) {
    address_ = *bound;
    port_ = bound->port();
  }
}

}  // namespace vt::client::testing
