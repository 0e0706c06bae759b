#pragma once
// `Socket`: the one owner of a system socket (a SOCKET on Windows, a file
// descriptor elsewhere), closed when destroyed; move-only, not synchronised.
// Beside it the few socket services whose form differs between the systems:
// the meaning of an error (`SocketError`), waiting on several sockets
// (`poll_sockets`) and waking such a wait from another thread (`Wake`).
//
// Errors are `std::error_code`s of the system category holding what the
// system said (errno here, WSAGetLastError() on Windows); compare them with a
// `SocketError` to know what they mean (`error == SocketError::TimedOut`).
// Sockets are never inherited by child processes, and sending never raises
// SIGPIPE.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

#include "vt/net/native_socket.h"
#include "vt/net/socket_address.h"

namespace vt::net {

// Makes the system's socket services ready for this process (Winsock's
// start-up on Windows, nothing elsewhere). Every function here calls it
// first; code that calls the socket API itself calls it before. Any thread;
// cheap after the first call.
void start_sockets();

// What a socket error means, the same on every system.
enum class SocketError {
  WouldBlock = 1,      // a non-blocking call found nothing to do now
  Interrupted,         // a signal interrupted the call
  InProgress,          // a non-blocking connect goes on
  TimedOut,            // a time limit passed (also ours: a connect's deadline)
  Canceled,            // a stop request ended it (ours)
  Refused,             // nobody listens at the peer
  HostUnreachable,
  NetworkUnreachable,
  NetworkDown,
  Reset,               // the peer reset the connection
  Aborted,             // the connection was aborted here
  NotConnected,
  BrokenPipe,          // sending on a connection that ended
  Shutdown,            // the socket was shut down
  MessageTooLong,      // a datagram larger than the buffer or than the system sends
};
const std::error_category& socket_error_category();
std::error_condition make_error_condition(SocketError e);

// The system's own code for `e` (ETIMEDOUT here, WSAETIMEDOUT on Windows), of
// the system category: what this library reports for failures it decides.
std::error_code system_socket_error(SocketError e);
// The error of the last socket call that failed on this thread.
std::error_code last_socket_error();

class Socket {
 public:
  enum class Type : uint8_t { Stream, Datagram };

  Socket() = default;
  // Takes `socket` over (`kNoSocket` means none).
  explicit Socket(NativeSocket socket) : socket_(socket) {}
  Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.socket_, kNoSocket));
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  // A new socket of `family` (blocking, not inherited by child processes).
  static std::expected<Socket, std::error_code> open(SocketAddress::Family family, Type type);

  NativeSocket get() const { return socket_; }
  bool valid() const { return socket_ != kNoSocket; }
  explicit operator bool() const { return valid(); }
  // Gives the socket up without closing it.
  NativeSocket release() { return std::exchange(socket_, kNoSocket); }
  // Closes the socket held (if any) and takes `socket` over.
  void reset(NativeSocket socket = kNoSocket);

  std::error_code set_nonblocking(bool on);
  // The longest a blocking receive waits (at least 1 ms).
  std::error_code set_receive_timeout(std::chrono::milliseconds timeout);
  // TCP: send small writes at once (no Nagle delay).
  std::error_code set_no_delay(bool on);
  std::error_code bind(const SocketAddress& local);
  // Connects; for a non-blocking socket a connect still going on counts as
  // success (wait until it is writable, then ask `pending_error`).
  std::error_code connect(const SocketAddress& peer);
  std::error_code listen(int backlog);
  // The next connection waiting on a listening socket (not inherited by
  // child processes, blocking).
  std::expected<Socket, std::error_code> accept();
  // The error the socket holds (SO_ERROR: how a non-blocking connect ended),
  // cleared by asking; empty when none.
  std::error_code pending_error();
  // Ends both directions of a connection; wakes a receive waiting on it.
  void shutdown();

  // One send: the bytes the system took (maybe fewer than given).
  std::expected<std::size_t, std::error_code> send(std::span<const uint8_t> bytes);
  // One receive: the bytes received, 0 when the peer closed the connection.
  std::expected<std::size_t, std::error_code> receive(std::span<uint8_t> buffer);

  std::optional<SocketAddress> local_address() const { return local_address_of(socket_); }
  std::optional<SocketAddress> peer_address() const { return peer_address_of(socket_); }

 private:
  NativeSocket socket_ = kNoSocket;
};

// One socket to wait on and, after the wait, what it is ready for.
struct PollItem {
  NativeSocket socket = kNoSocket;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // data, a new connection, or the end of the stream
  bool writable = false;
  bool failed = false;  // an error or a hang-up is waiting
  bool ready() const { return readable || writable || failed; }
};

// Waits until one of `items` is ready or `timeout` passed (negative: no
// limit); returns how many are ready (0: the time passed).
std::expected<std::size_t, std::error_code> poll_sockets(std::span<PollItem> items, std::chrono::milliseconds timeout);

// Wakes a thread waiting in `poll_sockets` from any other thread: an eventfd
// here, a connected pair of loopback UDP sockets on Windows. The waiting
// thread includes `pollable()` (want_read) in its wait and calls `drain`
// after it became readable.
class Wake {
 public:
  Wake() = default;
  static std::expected<Wake, std::error_code> open();
  bool valid() const { return receiver_.valid(); }
  // Any thread; never blocks.
  void notify() const noexcept;
  // Takes the pending wake-ups away.
  void drain() const noexcept;
  NativeSocket pollable() const { return receiver_.get(); }

 private:
  Socket receiver_;
  Socket sender_;  // Windows only: the sending end of the pair
};

}  // namespace vt::net

template <>
struct std::is_error_condition_enum<vt::net::SocketError> : std::true_type {};
