// Socket conditions as Winsock's WSAE* codes, and the other Windows forms
// of the library's shared sources.
#include "../platform_sockets.h"
#include "system_sockets.h"
#include "vt/net/host_address.h"

namespace vt::net {

// BrokenPipe and Shutdown both map to WSAESHUTDOWN; a value outside the listed cases gives 0.
int detail::system_code(SocketError e) {
  switch (e) {
    case SocketError::WouldBlock: return WSAEWOULDBLOCK;
    case SocketError::Interrupted: return WSAEINTR;
    case SocketError::InProgress: return WSAEINPROGRESS;
    case SocketError::TimedOut: return WSAETIMEDOUT;
    case SocketError::Canceled: return WSAECANCELLED;
    case SocketError::Refused: return WSAECONNREFUSED;
    case SocketError::HostUnreachable: return WSAEHOSTUNREACH;
    case SocketError::NetworkUnreachable: return WSAENETUNREACH;
    case SocketError::NetworkDown: return WSAENETDOWN;
    case SocketError::Reset: return WSAECONNRESET;
    case SocketError::Aborted: return WSAECONNABORTED;
    case SocketError::NotConnected: return WSAENOTCONN;
    case SocketError::BrokenPipe: return WSAESHUTDOWN;
    case SocketError::Shutdown: return WSAESHUTDOWN;
    case SocketError::MessageTooLong: return WSAEMSGSIZE;
  }
  return 0;
}

// Compares numbers only, so WSAESHUTDOWN means both BrokenPipe and Shutdown.
bool detail::system_code_means(int code, SocketError e) { return code == system_code(e); }

// Windows may not report a failed non-blocking connect through poll, so connect_tcp_each reads
// each socket's error at least every 100 ms.
std::chrono::milliseconds detail::connect_failure_check() { return std::chrono::milliseconds{100}; }

// Windows' resolver takes no interface name after an IPv6 address
// ("fe80::1%eth0"): such a literal is read here.
std::optional<std::expected<std::vector<SocketAddress>, std::string>> detail::resolve_literal(std::string_view host,
                                                                                              uint16_t port) {
  auto zoned = parse_ipv6_with_zone(host);
  // Not an IPv6 literal, or no zone given: nullopt lets the ordinary resolver handle the text.
  if (!zoned || zoned->zone.empty()) return std::nullopt;
  auto scope = scope_id_of_zone(zoned->zone);
  if (!scope) return std::unexpected(std::string("no such interface: ") + zoned->zone);
  // For example, "fe80::1%eth0" gives one address with flow 0 and the index of eth0 as scope id.
  return std::vector<SocketAddress>{SocketAddress::v6(zoned->address, port, 0, *scope)};
}

}  // namespace vt::net
