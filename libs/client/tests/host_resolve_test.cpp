// Resolution of endpoint texts (literal addresses and the hosts file only: no
// query leaves the machine) and the order of what comes back.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include "vt/client/host_resolve.h"

namespace vt::client {
namespace {

// Builds an IPv6 address from up to 16 tail bytes, right-aligned after zeros: v6({1}) is ::1.
std::array<uint8_t, 16> v6(std::initializer_list<uint8_t> tail) {
  std::array<uint8_t, 16> a{};
  std::size_t i = 16 - tail.size();
  for (uint8_t b : tail) a[i++] = b;
  return a;
}

TEST(HostResolve, LiteralAddressesResolveToThemselvesWithTheirPort) {
  struct Case {
    const char* text;
    net::SocketAddress expected;
  };
  // Without a port, or with one that does not parse ("x"), the port is 5960; surrounding spaces
  // are trimmed.
  const Case cases[] = {
      {"127.0.0.1", net::SocketAddress::v4({127, 0, 0, 1}, 5960)},
      {" 127.0.0.1:6000 ", net::SocketAddress::v4({127, 0, 0, 1}, 6000)},
      {"::1", net::SocketAddress::v6(v6({1}), 5960)},
      {"[::1]:7000", net::SocketAddress::v6(v6({1}), 7000)},
      {"[::1]:x", net::SocketAddress::v6(v6({1}), 5960)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_endpoint(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], c.expected);
  }
}

TEST(HostResolve, HostsFileNameResolves) {
  auto r = resolve_endpoint("localhost:5999");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) EXPECT_EQ(a.port(), 5999);
  // When a name gives several addresses, order_resolved puts IPv4 first.
  EXPECT_TRUE((*r)[0].is_v4() || r->size() == 1);
}

TEST(HostResolve, Ipv4ComesFirstAndNeighbouringRepeatsGo) {
  auto a4 = net::SocketAddress::v4({10, 0, 0, 1}, 5960);
  auto b4 = net::SocketAddress::v4({10, 0, 0, 2}, 5960);
  auto a6 = net::SocketAddress::v6(v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5960);
  auto b6 = net::SocketAddress::v6(v6({2}), 5960);
  // Same bytes and port as a6 but different last two constructor arguments, so it is not a repeat
  // of a6 and survives merging.
  auto a6_scoped = net::SocketAddress::v6(a6.address_bytes(), 5960, 0, 3);
  // The order is stable within each family: IPv4 in arrival order, then IPv6 in arrival order.
  EXPECT_EQ(order_resolved({a6, a4, b6, b4}), (std::vector{a4, b4, a6, b6}));
  EXPECT_EQ(order_resolved({a4, a4, a6, a6, a6_scoped}), (std::vector{a4, a6, a6_scoped}));
  // Only neighbours are merged: a repeat further away stays.
  EXPECT_EQ(order_resolved({a4, b4, a4}), (std::vector{a4, b4, a4}));
  EXPECT_TRUE(order_resolved({}).empty());
}

TEST(SocketAddressText, ShowsFamilyForms) {
  EXPECT_EQ(net::SocketAddress::v4({192, 0, 2, 1}, 5960).to_string(), "192.0.2.1:5960");
  EXPECT_EQ(net::SocketAddress::v6(v6({1}), 7000).to_string(), "[::1]:7000");
  // Converting to sockaddr_storage and back must keep every field given to the constructor.
  sockaddr_storage ss{};
  auto a = net::SocketAddress::v6(v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 1, 7, 2);
  auto len = a.to_sockaddr(ss);
  EXPECT_EQ(net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), a);
}

}  // namespace
}  // namespace vt::client
