#pragma once
// A UDP socket. `connect_to` gives one connected toward a single peer: bound to
// the unspecified address of the peer's family (0.0.0.0 or ::) with an
// ephemeral port, then connected, so that it hears only that peer. `bind_to`
// gives one bound to a local address that sends anywhere (`send_to`) and hears
// everyone.
//
// Every socket asks the system for a large receive buffer (several MiB, more
// than the system's usual limit where the process may exceed it), so that a
// burst of datagrams (a file transfer next to a video stream) waits in the
// kernel rather than being dropped while the receiving thread is busy.
//
// Sending and receiving are safe from different threads (a session's
// connection slot sends while its receive thread receives). A datagram larger
// than the caller's buffer is reported as `Oversized` and dropped whole: it is
// never cut and handed on as if it were complete.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "vt/net/socket.h"
#include "vt/net/socket_address.h"

namespace vt::net {

// The receive buffer of a session's receive thread and of the host probe: no
// Selka datagram the host sends is larger.
inline constexpr std::size_t kReceiveBufferBytes = 2048;
// How long a receive thread waits in the socket before looking at its stop flag.
inline constexpr std::chrono::milliseconds kReceiveTimeout{250};
// The socket receive buffer asked of the system for every UDP socket.
inline constexpr int kSocketReceiveBufferRequest = 4 * 1024 * 1024;

class UdpSocket {
 public:
  // Opens a socket of the peer's family bound to the unspecified address with
  // port 0 and connects it to `peer`. The error is the system's text.
  static std::expected<std::shared_ptr<UdpSocket>, std::string> connect_to(const SocketAddress& peer);
  // Opens a socket of the address's family bound to `local` (port 0: an
  // ephemeral port) and connected to nothing. The error is the system's text.
  static std::expected<std::shared_ptr<UdpSocket>, std::string> bind_to(const SocketAddress& local);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The longest a receive waits (at least 1 ms). False when the system refused.
  bool set_receive_timeout(std::chrono::milliseconds timeout);
  // Allows sending to broadcast addresses. False when the system refused.
  bool set_broadcast(bool on);

  // Sends one datagram to the peer (`send`, connected sockets) or to `to`.
  // False on any error (callers ignore it); a datagram of 2^31 bytes or more
  // is never sent.
  bool send(std::span<const uint8_t> datagram);
  bool send_to(std::span<const uint8_t> datagram, const SocketAddress& to);

  enum class RecvStatus : uint8_t {
    Datagram,   // `size` bytes of one datagram are in the buffer (0 for an empty datagram)
    Oversized,  // a datagram larger than the buffer arrived and was dropped
    Timeout,    // nothing within the receive timeout (or interrupted / would block)
    Error,      // any other failure (for example an ICMP port-unreachable report)
  };
  struct RecvResult {
    RecvStatus status = RecvStatus::Timeout;
    std::size_t size = 0;
    SocketAddress from;  // the sender, for `Datagram` and `Oversized`
  };
  // Receives one datagram into `buffer`, waiting at most the receive timeout.
  RecvResult receive(std::span<uint8_t> buffer);

  // The local address the system chose.
  SocketAddress local_address() const;
  // The peer of a connected socket (0.0.0.0:0 for one made by `bind_to`).
  const SocketAddress& peer() const { return peer_; }
  // The receive buffer the system granted, in bytes as the system counts them
  // (which includes its own bookkeeping: about twice what was asked).
  int receive_buffer_bytes() const { return receive_buffer_bytes_; }
  // Datagrams the system dropped at this socket since it opened (its receive
  // buffer was full), as of the last datagram received; 0 when the system
  // does not report it (Windows never does).
  uint32_t dropped_datagrams() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  UdpSocket(Socket socket, SocketAddress peer, int receive_buffer_bytes)
      : socket_(std::move(socket)), peer_(peer), receive_buffer_bytes_(receive_buffer_bytes) {}
  static std::expected<std::shared_ptr<UdpSocket>, std::string> open(const SocketAddress& local,
                                                                       const SocketAddress* peer);

  Socket socket_;
  SocketAddress peer_;
  int receive_buffer_bytes_ = 0;
  std::atomic<uint32_t> dropped_{0};
};

}  // namespace vt::net
