#pragma once
// From an endpoint's address text to the socket addresses a session tries.
// Blocking (it asks the system resolver); called on resolve threads and by
// the host probe, never on the session thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vt/net/socket_address.h"

namespace vt::client {

// `net::split_host_port` the text (default port 5960), ask the system resolver for
// the host's addresses with that port (a literal address resolves to itself),
// put every IPv4 address before every IPv6 address (keeping the resolver's
// order within each family) and drop an address equal to the one before it.
// The list may be empty; a resolver failure gives its error text.
std::expected<std::vector<net::SocketAddress>, std::string> resolve_endpoint(std::string_view address_text);

// The ordering step of `resolve_endpoint`: IPv4 before IPv6 (stable), then
// an address equal to the one before it removed.
std::vector<net::SocketAddress> order_resolved(std::vector<net::SocketAddress> addresses);

}  // namespace vt::client
