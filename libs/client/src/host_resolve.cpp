#include "vt/client/host_resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "vt/client/host_address.h"

namespace vt::client {

std::expected<std::vector<SocketAddress>, std::string> resolve_endpoint(std::string_view address_text) {
  auto [host, port] = split_host_port(address_text);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(std::string("resolver failed"));
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto a = SocketAddress::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  return order_resolved(std::move(out));
}

std::vector<SocketAddress> order_resolved(std::vector<SocketAddress> addresses) {
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const SocketAddress& a, const SocketAddress& b) { return a.is_v4() && !b.is_v4(); });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace vt::client
