#pragma once
// The loopback address of either family, for the socket tests.
#include <cstdint>

#include "vt/net/socket_address.h"

namespace vt::net {

inline SocketAddress loopback(bool v6, uint16_t port = 0) {
  return v6 ? SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port)
            : SocketAddress::v4({127, 0, 0, 1}, port);
}

}  // namespace vt::net
