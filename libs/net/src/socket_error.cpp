// The meaning of socket errors: one condition per kind of failure, matched by
// the system's codes (errno values here, Winsock's WSAE* codes on Windows).
#include <cerrno>
#include <string>

#include "platform_sockets.h"
#include "vt/net/socket.h"

namespace vt::net {

// Maps each condition to its errno value for comparing generic-category codes. A value outside the
// enum gives 0.
int detail::errno_code(SocketError e) {
  switch (e) {
    case SocketError::WouldBlock: return EWOULDBLOCK;
    case SocketError::Interrupted: return EINTR;
    case SocketError::InProgress: return EINPROGRESS;
    case SocketError::TimedOut: return ETIMEDOUT;
    case SocketError::Canceled: return ECANCELED;
    case SocketError::Refused: return ECONNREFUSED;
    case SocketError::HostUnreachable: return EHOSTUNREACH;
    case SocketError::NetworkUnreachable: return ENETUNREACH;
    case SocketError::NetworkDown: return ENETDOWN;
    case SocketError::Reset: return ECONNRESET;
    case SocketError::Aborted: return ECONNABORTED;
    case SocketError::NotConnected: return ENOTCONN;
    case SocketError::BrokenPipe: return EPIPE;
    // Where ESHUTDOWN is not defined, a shut-down socket is reported as a broken pipe.
    case SocketError::Shutdown:
#ifdef ESHUTDOWN
      return ESHUTDOWN;
#else
      return EPIPE;
#endif
    case SocketError::MessageTooLong: return EMSGSIZE;
  }
  return 0;
}

namespace {

// The category of `SocketError` conditions. A condition matches codes from the generic and system
// categories through `equivalent`, so one test works with codes from either source.
class SocketErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "socket"; }
  std::string message(int condition) const override {
    // A condition value outside the enum gets the generic text below.
    switch (static_cast<SocketError>(condition)) {
      case SocketError::WouldBlock: return "would block";
      case SocketError::Interrupted: return "interrupted";
      case SocketError::InProgress: return "in progress";
      case SocketError::TimedOut: return "timed out";
      case SocketError::Canceled: return "canceled";
      case SocketError::Refused: return "connection refused";
      case SocketError::HostUnreachable: return "host unreachable";
      case SocketError::NetworkUnreachable: return "network unreachable";
      case SocketError::NetworkDown: return "network down";
      case SocketError::Reset: return "connection reset";
      case SocketError::Aborted: return "connection aborted";
      case SocketError::NotConnected: return "not connected";
      case SocketError::BrokenPipe: return "broken pipe";
      case SocketError::Shutdown: return "shut down";
      case SocketError::MessageTooLong: return "message too long";
    }
    return "socket error";
  }
  bool equivalent(const std::error_code& code, int condition) const noexcept override {
    const auto e = static_cast<SocketError>(condition);
    // Generic codes compare with the errno values, and EAGAIN also counts as WouldBlock.
    if (code.category() == std::generic_category()) {
      return code.value() == detail::errno_code(e) || (e == SocketError::WouldBlock && code.value() == EAGAIN);
    }
    // Codes from any other category never match a socket condition.
    if (code.category() != std::system_category()) return false;
    return detail::system_code_means(code.value(), e);
  }
};

}  // namespace

const std::error_category& socket_error_category() {
  // Never destroyed: an error code may still be compared by a thread that
  // outlives the static objects at exit.
  static const SocketErrorCategory& category = *new SocketErrorCategory;
  return category;
}

// Builds the condition that comparisons such as `e == SocketError::TimedOut` are made against.
std::error_condition make_error_condition(SocketError e) { return {static_cast<int>(e), socket_error_category()}; }

std::error_code system_socket_error(SocketError e) {
  // A system-category code for a condition, so that errors this library makes up compare with the
  // conditions like the system's own errors.
  return {detail::system_code(e), std::system_category()};
}

}  // namespace vt::net
