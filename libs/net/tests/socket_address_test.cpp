// Socket addresses: their text forms and the system form in both directions.
#include "vt/net/socket_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <gtest/gtest.h>

#include "vt/net/resolve.h"
#include "vt/net/socket.h"

namespace vt::net {
namespace {

TEST(SocketAddress, TextFormsAndSystemRoundTrip) {
  std::array<uint8_t, 16> doc{0x20, 0x01, 0x0d, 0xb8};
  doc[15] = 1;
  struct Case {
    SocketAddress address;
    const char* text;
    const char* ip;
  };
  const Case cases[] = {
      {SocketAddress::v4({192, 0, 2, 1}, 5960), "192.0.2.1:5960", "192.0.2.1"},
      {SocketAddress{}, "0.0.0.0:0", "0.0.0.0"},
      {SocketAddress::v6(doc, 5900), "[2001:db8::1]:5900", "2001:db8::1"},
      {SocketAddress::v6(doc, 1, 7, 4000000), "[2001:db8::1%4000000]:1", "2001:db8::1"},  // no such interface
#ifndef _WIN32
      {SocketAddress::v6(doc, 1, 7, 1), "[2001:db8::1%lo]:1", "2001:db8::1"},  // loopback is interface 1
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address.to_string(), c.text);
    EXPECT_EQ(c.address.ip_text(), c.ip);
    sockaddr_storage ss{};
    SockaddrLength len = c.address.to_sockaddr(ss);
    EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len), c.address);
    // Cut short or of another family: none.
    EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1));
  }
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address));
  EXPECT_FALSE(SocketAddress::from_sockaddr(nullptr, 0));
}

// A zone names its interface both ways: the loopback interface (index 1)
// is shown by its name, which gives the index back, also when resolved; a
// number is taken as it is, an unknown name is none.
TEST(SocketAddress, ZonesAndScopeIds) {
  std::array<uint8_t, 16> link_local{0xfe, 0x80};
  link_local[15] = 1;
  const std::string text = SocketAddress::v6(link_local, 5900, 0, 1).to_string();
  ASSERT_TRUE(text.starts_with("[fe80::1%") && text.ends_with("]:5900")) << text;
  const std::string zone = text.substr(9, text.size() - 9 - 6);
#ifndef _WIN32
  EXPECT_EQ(zone, "lo");
#endif
  EXPECT_NE(zone, "1");
  EXPECT_EQ(scope_id_of_zone(zone), 1u);
  auto resolved = resolve_host("fe80::1%" + zone, 5900);
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ(resolved->front(), SocketAddress::v6(link_local, 5900, 0, 1));

  EXPECT_EQ(scope_id_of_zone("7"), 7u);
  EXPECT_EQ(scope_id_of_zone("4000000"), 4000000u);
  EXPECT_FALSE(scope_id_of_zone("no-such-interface-\xC3\xA9"));
  EXPECT_FALSE(scope_id_of_zone(""));
}

}  // namespace
}  // namespace vt::net
