// Socket conditions as errno values, and the other Linux forms of the
// library's shared sources.
#include <cerrno>

#include "../platform_sockets.h"

namespace vt::net {

int detail::system_code(SocketError e) { return errno_code(e); }

// EAGAIN and EWOULDBLOCK may differ on some systems; both mean the same.
bool detail::system_code_means(int code, SocketError e) {
  return code == errno_code(e) || (e == SocketError::WouldBlock && code == EAGAIN);
}

// poll reports a connect that failed: no need to look.
std::chrono::milliseconds detail::connect_failure_check() { return std::chrono::milliseconds::max(); }

// The resolver reads every literal itself.
std::optional<std::expected<std::vector<SocketAddress>, std::string>> detail::resolve_literal(std::string_view,
                                                                                              uint16_t) {
  return std::nullopt;
}

}  // namespace vt::net
