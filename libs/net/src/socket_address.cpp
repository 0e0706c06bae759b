/*
 * Converts `SocketAddress` values to and from the system's sockaddr structures, keeping the port
 * and flow info in host byte order inside the object. It also writes addresses as text and asks
 * the system for a socket's local or peer address. `to_sockaddr` feeds bind, connect and sendto,
 * and `from_sockaddr` reads what the system hands back. Zone names and interface indexes are
 * mapped both ways with the system's interface calls.
 */
#include "vt/net/socket_address.h"

#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "system_sockets.h"
#include "vt/net/socket.h"

namespace vt::net {

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> address, uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V4;
  // Only the first four bytes of `bytes_` are written.
  std::memcpy(a.bytes_.data(), address.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> address, uint16_t port, uint32_t flow_info,
                                uint32_t scope_id) {
  SocketAddress a;
  a.family_ = Family::V6;
  a.bytes_ = address;
  a.port_ = port;
  a.flow_info_ = flow_info;
  a.scope_id_ = scope_id;
  return a;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, SockaddrLength length) {
  if (sa == nullptr) return std::nullopt;
  // Each family's length must cover its whole structure, so a short buffer gives nothing. Copying
  // into a local struct avoids reading a misaligned `sockaddr` in place.
  if (sa->sa_family == AF_INET && length >= static_cast<SockaddrLength>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && length >= static_cast<SockaddrLength>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    // The scope id is already in host order in sockaddr_in6, so unlike the port and flow info it
    // is not swapped.
    return v6(b, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Any family other than V4 is written as IPv6. The returned length is the one bind, connect and
// sendto need.
SockaddrLength SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family_ == Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, bytes_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flow_info_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddress::ip_text() const {
  // Runs before inet_ntop, which on some systems needs the socket layer started.
  start_sockets();
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family_ == Family::V4 ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

std::string SocketAddress::to_string() const {
  if (family_ == Family::V4) return fmt::format("{}:{}", ip_text(), port_);
  // A scope is written as the interface name when the system knows the index, else as the number:
  // "[fe80::1%eth0]:5000" or "[fe80::1%3]:5000".
  if (scope_id_ != 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(scope_id_, name) != nullptr) return fmt::format("[{}%{}]:{}", ip_text(), name, port_);
    return fmt::format("[{}%{}]:{}", ip_text(), scope_id_, port_);
  }
  return fmt::format("[{}]:{}", ip_text(), port_);
}

namespace {
// Shared by getsockname and getpeername. `len` goes in as the buffer size and comes back as the
// address's length.
template <typename Query>
std::optional<SocketAddress> ask(NativeSocket socket, Query query) {
  sockaddr_storage ss{};
  SystemSockaddrLength len = sizeof ss;
  if (query(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}
}  // namespace

std::optional<SocketAddress> local_address_of(NativeSocket socket) { return ask(socket, ::getsockname); }
std::optional<SocketAddress> peer_address_of(NativeSocket socket) { return ask(socket, ::getpeername); }

std::optional<uint32_t> scope_id_of_zone(std::string_view zone) {
  // A zone made only of digits is taken as the index itself ("3" gives 3). Anything else is looked
  // up as an interface name.
  if (zone.empty()) return std::nullopt;
  uint32_t number = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
  if (ec == std::errc() && end == zone.data() + zone.size()) return number;
  // Windows' if_nametoindex (iphlpapi) takes the same name that
  // if_indextoname gives, as Linux's does.
  const std::string name(zone);
  const auto index = ::if_nametoindex(name.c_str());
  // if_nametoindex gives 0 for an unknown name.
  if (index == 0) return std::nullopt;
  return static_cast<uint32_t>(index);
}

}  // namespace vt::net
