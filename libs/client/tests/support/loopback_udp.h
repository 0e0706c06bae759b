#pragma once
// A plain UDP socket bound to 127.0.0.1 or ::1 on a free port: the far end of
// the session's sockets in tests.
#include <cstdint>

#include "vt/net/socket.h"
#include "vt/net/socket_address.h"

namespace vt::client::testing {

class LoopbackUdp {
 public:
  explicit LoopbackUdp(bool v6);
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  bool ok() const { return ok_; }
  net::NativeSocket fd() const { return socket_.get(); }
  const net::SocketAddress& address() const { return address_; }
  uint16_t port() const { return port_; }

 private:
  net::Socket socket_;
  bool ok_ = false;
  uint16_t port_ = 0;
  net::SocketAddress address_;
};

}  // namespace vt::client::testing
