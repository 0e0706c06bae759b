#include "loopback_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vt::client::testing {

LoopbackUdp::LoopbackUdp(bool v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    std::memcpy(&ss, &in6, sizeof in6);
    len = sizeof in6;
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&ss, &in, sizeof in);
    len = sizeof in;
  }
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  socklen_t got = sizeof ss;
  if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got) == 0) {
    if (auto a = net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), got)) address_ = *a;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
}

LoopbackUdp::~LoopbackUdp() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vt::client::testing
