#pragma once
// Host names to socket addresses through the system resolver. Blocking; call
// it on a thread that may wait (a resolve or connect thread), never on a
// session or UI thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vt/net/socket_address.h"

namespace vt::net {

// The addresses of `host` (a name or a literal IPv4/IPv6 address, without
// brackets) with `port`, one entry per address, in the resolver's order. The
// list may be empty; a resolver failure gives its error text.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host, uint16_t port);

}  // namespace vt::net
