/*
 * Turns "host:port" text into socket addresses, with IPv4 addresses placed before the others.
 */
#include "vt/client/host_resolve.h"

#include <algorithm>
#include <utility>

#include "vt/net/host_address.h"
#include "vt/net/resolve.h"

namespace vt::client {

std::expected<std::vector<net::SocketAddress>, std::string> resolve_endpoint(std::string_view address_text) {
  auto [host, port] = net::split_host_port(address_text);
  auto found = net::resolve_host(host, port);
  if (!found) return std::unexpected(std::move(found.error()));
  return order_resolved(std::move(*found));
}

std::vector<net::SocketAddress> order_resolved(std::vector<net::SocketAddress> addresses) {
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const net::SocketAddress& a, const net::SocketAddress& b) { return a.is_v4() && !b.is_v4(); });
  // std::unique removes an address only when it equals the one right before it.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace vt::client
