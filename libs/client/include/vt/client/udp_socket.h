#pragma once
// A connected UDP socket toward one host address: bound to the unspecified
// address of the host's family (0.0.0.0 or ::) with an ephemeral port, then
// connected, so that it hears only that host.
//
// Shared between a session's connection slot (which sends) and its receive
// thread (which receives); both operations are safe from different threads.
// A datagram larger than the caller's buffer is reported as `Oversized` and
// dropped whole: it is never cut and handed on as if it were complete.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "vt/client/socket_address.h"

namespace vt::client {

// The receive buffer of a session's receive thread and of the host probe: no
// Selka datagram the host sends is larger.
inline constexpr std::size_t kReceiveBufferBytes = 2048;
// How long a receive thread waits in the socket before looking at its stop flag.
inline constexpr std::chrono::milliseconds kReceiveTimeout{250};

class UdpSocket {
 public:
  // Opens a socket of the peer's family bound to the unspecified address with
  // port 0 and connects it to `peer`. The error is the system's text.
  static std::expected<std::shared_ptr<UdpSocket>, std::string> connect_to(const SocketAddress& peer);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The longest a receive waits (at least 1 ms). False when the system refused.
  bool set_receive_timeout(std::chrono::milliseconds timeout);

  // Sends one datagram to the peer. False on any error (the caller ignores it);
  // a datagram of 2^31 bytes or more is never sent.
  bool send(std::span<const uint8_t> datagram);

  enum class RecvStatus : uint8_t {
    Datagram,   // `size` bytes of one datagram are in the buffer (0 for an empty datagram)
    Oversized,  // a datagram larger than the buffer arrived and was dropped
    Timeout,    // nothing within the receive timeout (or interrupted / would block)
    Error,      // any other failure (for example an ICMP port-unreachable report)
  };
  struct RecvResult {
    RecvStatus status = RecvStatus::Timeout;
    std::size_t size = 0;
  };
  // Receives one datagram into `buffer`, waiting at most the receive timeout.
  RecvResult receive(std::span<uint8_t> buffer);

  // The local address the system chose.
  SocketAddress local_address() const;
  const SocketAddress& peer() const { return peer_; }

 private:
  UdpSocket(int fd, SocketAddress peer) : fd_(fd), peer_(peer) {}
  int fd_ = -1;
  SocketAddress peer_;
};

}  // namespace vt::client
