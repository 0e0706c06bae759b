/*
 * Table tests for the host-text helpers: splitting host and port with default port 5960,
 * recognising tailnet hosts, and strict parsing of IPv4, IPv6, zoned IPv6 and port numbers. Each
 * case prints its input on failure.
 */
#include "vt/net/host_address.h"

#include <gtest/gtest.h>

using namespace vt::net;

// A port suffix that does not parse leaves the whole text as host, except after a closing bracket,
// where the brackets are still removed. Unbracketed text with several colons is never split, and
// surrounding whitespace, including a no-break space, is trimmed.
TEST(HostAddress, SplitHostPortTable) {
  struct Case {
    std::string_view text;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"h", "h", 5960},
      {"h:6000", "h", 6000},
      {"h:", "h:", 5960},
      {"h:99999", "h:99999", 5960},
      {"h:-1", "h:-1", 5960},
      {"h:+", "h:+", 5960},
      {"h:0", "h", 0},
      {"h:5a", "h:5a", 5960},
      {"[fe80::1]:7000", "fe80::1", 7000},
      {"[fe80::1%eth0]:7000", "fe80::1%eth0", 7000},
      {"fe80::1%eth0", "fe80::1%eth0", 5960},
      {"fe80::1%", "fe80::1%", 5960},
      {"[fe80::1]", "fe80::1", 5960},
      {"[fe80::1]:x", "fe80::1", 5960},
      {"[fe80::1]:", "fe80::1", 5960},
      {"[fe80::1]x:80", "fe80::1", 5960},
      {"[fe80::1", "[fe80::1", 5960},
      {"fe80::1", "fe80::1", 5960},
      {"fe80::5960", "fe80::5960", 5960},
      {"a:b:c", "a:b:c", 5960},
      {" \t10.0.0.2:+80\xC2\xA0 ", "10.0.0.2", 80},
      {"", "", 5960},
      {"[]:1", "", 1},
  };
  for (const auto& c : cases) {
    auto [host, port] = split_host_port(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// Cases cover the 100.64–100.127 range, the fd7a:115c:a1e0 prefix, and names ending in ".ts.net"
// in any case, with an optional trailing dot. Text with a port or with leading zeros is rejected.
TEST(HostAddress, IsTailnetHostTable) {
  struct Case {
    std::string_view text;
    bool tailnet;
  };
  const Case cases[] = {
      {"100.100.1.2", true},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"[fd7a:115c:a1e0::5]", true},
      {"FD7A:115C:A1E0:ab12::1", true},
      {"fd7a:115c:a1e1::1", false},
      {"studio.tail1234.ts.net.", true},
      {"  Studio.TS.NET  ", true},
      {".ts.net", true},
      {"ts.net", false},
      {"100.100.1.2:5900", false},
      {"[100.100.1.2]", true},
      {"", false},
      {"mac.local", false},
      {"100.064.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tailnet_host(c.text), c.tailnet) << c.text;
}

TEST(HostAddress, AddressForms) {
  EXPECT_EQ(parse_ipv4("192.168.1.20"), (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (std::array<uint8_t, 4>{}));
  // Leading zeros, signs, missing or extra parts, values over 255 and trailing characters are all
  // rejected.
  for (std::string_view bad : {"01.1.1.1", "1.1.1", "1.1.1.1.", "256.1.1.1", "1.1.1.1 ", "1..1.1", "+1.1.1.1", "1.1.1.1000", ""}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
  auto v6 = parse_ipv6("2001:db8::ff00:42:8329");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0], 0x20);
  EXPECT_EQ((*v6)[15], 0x29);
  EXPECT_EQ(parse_ipv6("::ffff:192.168.1.1").value()[12], 192);
  // Covers an embedded IPv4 tail in the last 32 bits.
  for (std::string_view good : {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "fe80::1:2"}) {
    EXPECT_TRUE(parse_ipv6(good)) << good;
  }
  // parse_ipv6 rejects zones and brackets; those are handled by parse_ipv6_with_zone and
  // split_host_port.
  for (std::string_view bad : {"", ":", ":::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", "fe80::1%eth0",
                               "[::1]", "12345::", "1.2.3.4", "::1.2.3", ":1::2", "1::2:", "1:2:3:4:5:6:7::8:9", "g::"}) {
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
  }
  // A link-local address with its interface.
  auto zoned = parse_ipv6_with_zone("fe80::1%eth0");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->address, parse_ipv6("fe80::1").value());
  EXPECT_EQ(zoned->zone, "eth0");
  EXPECT_EQ(parse_ipv6_with_zone("2001:db8::1").value().zone, "");
  // An empty zone, a second '%', a trailing bracket, a space, an IPv4 address or a missing address
  // all give none.
  for (std::string_view bad : {"fe80::1%", "fe80::1%a%b", "fe80::1%eth0]", "fe80::1%a b", "1.2.3.4%eth0", "%eth0"}) {
    EXPECT_FALSE(parse_ipv6_with_zone(bad)) << bad;
  }
  // A leading '+' and leading zeros are accepted; values over 65535, including ones that overflow
  // any integer, are rejected.
  EXPECT_EQ(parse_port_number("+5901"), 5901);
  EXPECT_EQ(parse_port_number("65535"), 65535);
  EXPECT_EQ(parse_port_number("00080"), 80);
  for (std::string_view bad : {"", "+", "-1", "65536", "59a", " 1", "99999999999999999999"}) {
    EXPECT_FALSE(parse_port_number(bad)) << bad;
  }
}
