/*
 * Resolves a host name or literal to socket addresses for a given port. The platform's
 * `resolve_literal` gets the first say. Otherwise getaddrinfo is asked for UDP entries of any
 * family, and each entry it returns is converted in the resolver's order. Errors come back as
 * text.
 */
#include "vt/net/resolve.h"

#include <memory>

#include "platform_sockets.h"
#include "system_sockets.h"
#include "vt/net/host_address.h"
#include "vt/net/socket.h"

namespace vt::net {

std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host, uint16_t port) {
  start_sockets();
  if (auto literal = detail::resolve_literal(host, port)) return std::move(*literal);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  hints.ai_protocol = IPPROTO_UDP;
  // The service is always a decimal port, so no service lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string name(host);
  std::string service = std::to_string(port);
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
#ifdef EAI_SYSTEM
    // EAI_SYSTEM's real cause would be in errno, so only a fixed text is given.
    if (rc == EAI_SYSTEM) return std::unexpected(std::string("resolver failed"));
#endif
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries of a family `from_sockaddr` doesn't read are skipped, so the result can be empty
    // without an error.
    if (auto a = SocketAddress::from_sockaddr(ai->ai_addr, static_cast<SockaddrLength>(ai->ai_addrlen))) {
      out.push_back(*a);
    }
  }
  return out;
}

}  // namespace vt::net
