#pragma once
// What this library's shared sources ask of the system's form (linux/, win/).
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/net/socket.h"
#include "vt/net/socket_address.h"

namespace vt::net::detail {

// The errno value of each condition (the generic category's codes on every
// system).
int errno_code(SocketError e);

// The system category's code of each condition (errno values here, Winsock's
// WSAE* codes on Windows), and whether a system code means the condition.
int system_code(SocketError e);
bool system_code_means(int code, SocketError e);

// The longest a connection attempt waits before it looks at its sockets'
// errors itself: older Windows' WSAPoll never reports a connect that failed.
std::chrono::milliseconds connect_failure_check();

// A host the system's resolver can't read but this library can: on Windows
// an IPv6 literal with an interface name ("fe80::1%eth0"). None: ask the
// resolver.
std::optional<std::expected<std::vector<SocketAddress>, std::string>> resolve_literal(std::string_view host,
                                                                                      uint16_t port);

// Asks for `kSocketReceiveBufferRequest`: beyond the system's limit where the
// process may (Linux: SO_RCVBUFFORCE needs CAP_NET_ADMIN), else up to that
// limit. Returns what the system granted.
int grow_receive_buffer(const Socket& socket);

// A receive that found no datagram in time.
inline bool is_timeout(const std::error_code& e) {
  return e == SocketError::WouldBlock || e == SocketError::Interrupted || e == SocketError::TimedOut;
}

}  // namespace vt::net::detail
