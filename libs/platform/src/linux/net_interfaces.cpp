/*
 * Copies the results of the C interface and resolver calls into owned values: the interface
 * addresses with their IPv4 netmask and broadcast, a reverse lookup of an IPv4 address, the host
 * name, and the addresses of a name. Each function returns nullopt when the underlying call fails,
 * and frees the library's list before it returns. ip_of is the shared step that turns an IPv4 or
 * IPv6 sockaddr into IpBytes and skips every other family.
 */
#include "vt/platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vt::platform {
namespace {

// IPv4 fills the first 4 bytes and leaves v6 false; IPv6 fills 16 and sets v6. Any other family,
// or a null pointer, gives nullopt.
std::optional<IpBytes> ip_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpBytes ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> v4_of(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return out;
}

}  // namespace

std::optional<std::vector<InterfaceEntry>> read_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceEntry> out;
  // An interface appears once for each address it has; entries with no address, or one of another
  // family, are skipped.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto ip = ip_of(i->ifa_addr);
    if (!ip) continue;
    InterfaceEntry e;
    e.name = i->ifa_name != nullptr ? i->ifa_name : "";
    e.address = *ip;
    e.point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0;
    // Netmask and broadcast are filled only for IPv4; IPv6 entries leave them empty.
    if (!ip->v6) {
      e.netmask = v4_of(i->ifa_netmask);
      // ifa_broadaddr and ifa_dstaddr share storage: only a broadcast link has one.
      // An address configured without one reports 0.0.0.0: no broadcast address.
      if ((i->ifa_flags & IFF_BROADCAST) != 0) e.broadcast = v4_of(i->ifa_broadaddr);
      if (e.broadcast && *e.broadcast == std::array<uint8_t, 4>{}) e.broadcast.reset();
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> reverse_lookup_name(const std::array<uint8_t, 4>& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  std::memcpy(&sa.sin_addr, address.data(), 4);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // NI_NAMEREQD makes the call fail instead of returning the numeric form when no name is found,
  // so nullopt means no name.
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv,
                       NI_NAMEREQD | NI_NUMERICSERV);
  if (rc != 0) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> machine_host_name() {
  char name[256] = {};
  // One byte is held back so the buffer stays terminated even when the name fills it; an empty
  // name counts as none.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::vector<IpBytes>> resolve_host_addresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  // A resolver failure gives nullopt, which differs from an empty list, where the lookup succeeded
  // but gave no IPv4 or IPv6 address.
  if (getaddrinfo(name.c_str(), "0", &hints, &res) != 0) return std::nullopt;
  std::vector<IpBytes> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (auto ip = ip_of(a->ai_addr)) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace vt::platform
