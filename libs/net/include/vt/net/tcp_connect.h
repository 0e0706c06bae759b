#pragma once
// TCP connects that end on time: a non-blocking connect, waited for until it
// completes, a deadline passes or a stop is requested. A stop request wakes
// the wait at once (not at the next poll). Blocking for the caller; any thread.
#include <chrono>
#include <expected>
#include <span>
#include <stop_token>
#include <system_error>
#include <vector>

#include "vt/net/socket.h"
#include "vt/net/socket_address.h"

namespace vt::net {

using TcpConnectResult = std::expected<Socket, std::error_code>;

// Connects a TCP socket to `peer`. The socket returned is connected, in
// blocking mode and not inherited by child processes. Errors (system
// category, compare with `SocketError`): `TimedOut` when the deadline passed
// before the connect completed, `Canceled` when a stop was requested before it
// completed (or before the call), else what the system said (`Refused`,
// `HostUnreachable`, `NetworkUnreachable`, ...).
TcpConnectResult connect_tcp(const SocketAddress& peer, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop = {});

// The same for every peer at once, from one thread (a port scan of a subnet):
// all connects run side by side under the one deadline and stop token. One
// result per peer, in the order of `peers`.
std::vector<TcpConnectResult> connect_tcp_each(std::span<const SocketAddress> peers,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::stop_token stop = {});

}  // namespace vt::net
