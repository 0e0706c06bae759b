#pragma once
// An IPv4 or IPv6 socket address (address and port; for IPv6 also flow
// information and scope), as resolution gives it and as sessions report the
// host that a connection reached. A plain value; any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vt/net/native_socket.h"

// Declared by the system's socket headers, which stay out of ours.
struct sockaddr;
struct sockaddr_storage;

namespace vt::net {

// The length of a system socket address in bytes (the system's calls take
// it as a socklen_t here, an int on Windows).
using SockaddrLength = std::size_t;

class SocketAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  // 0.0.0.0:0.
  SocketAddress() = default;
  static SocketAddress v4(std::array<uint8_t, 4> address, uint16_t port);
  static SocketAddress v6(std::array<uint8_t, 16> address, uint16_t port, uint32_t flow_info = 0,
                          uint32_t scope_id = 0);
  // From a system socket address; none for any family but AF_INET and AF_INET6.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, SockaddrLength length);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  uint16_t port() const { return port_; }
  // The 4 (IPv4) or 16 (IPv6) address bytes, in the first bytes of the array.
  const std::array<uint8_t, 16>& address_bytes() const { return bytes_; }
  std::array<uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  uint32_t flow_info() const { return flow_info_; }
  uint32_t scope_id() const { return scope_id_; }

  // The system form; returns its length.
  SockaddrLength to_sockaddr(sockaddr_storage& out) const;

  // "192.0.2.1:5960" or "[2001:db8::1]:5960"; a scope follows the address as
  // its interface's name ("[fe80::1%eth0]:5960"), or its number when the
  // interface is gone.
  std::string to_string() const;
  // The numeric address alone: "192.0.2.1" or "2001:db8::1" (no brackets, no scope).
  std::string ip_text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
  uint16_t port_ = 0;
  uint32_t flow_info_ = 0;
  uint32_t scope_id_ = 0;
};

// The local and the remote address of a socket; none when the system gives
// none (not bound, not connected) or a family other than IPv4 and IPv6.
std::optional<SocketAddress> local_address_of(NativeSocket socket);
std::optional<SocketAddress> peer_address_of(NativeSocket socket);

// The scope id of an IPv6 zone ("eth0" in "fe80::1%eth0"): its number when it
// is one, else the index of the interface of that name; none when there is
// no such interface.
std::optional<uint32_t> scope_id_of_zone(std::string_view zone);

}  // namespace vt::net
