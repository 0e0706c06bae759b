// Socket addresses: their text forms and the system form in both directions.
#include "vt/net/socket_address.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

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
      {SocketAddress::v6(doc, 1, 7, 1), "[2001:db8::1%lo]:1", "2001:db8::1"},  // loopback is interface 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address.to_string(), c.text);
    EXPECT_EQ(c.address.ip_text(), c.ip);
    sockaddr_storage ss{};
    socklen_t len = c.address.to_sockaddr(ss);
    EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len), c.address);
    // Cut short or of another family: none.
    EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1));
  }
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address));
  EXPECT_FALSE(SocketAddress::from_sockaddr(nullptr, 0));
}

}  // namespace
}  // namespace vt::net
