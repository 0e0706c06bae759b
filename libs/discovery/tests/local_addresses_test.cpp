/*
 * Checks, on hand-built interface lists, how discovery picks the LAN IPv4 address with its mask,
 * the tailnet interface address, the ordered set of own addresses, the text of tailnet and private
 * addresses, and the IPv4 broadcast targets. The entry builder feeds each function plain
 * InterfaceEntry values, so every case is a list plus the answer it must give.
 */
#include "vt/discovery/local_addresses.h"

#include <gtest/gtest.h>

#include "support/addresses.h"

namespace vt::discovery {
namespace {

vt::platform::IpBytes v4b(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {false, {a, b, c, d}}; }
vt::platform::IpBytes v6b(std::array<uint8_t, 16> x) { return {true, x}; }
using test::v4;

// Gives IPv4 entries a netmask, a /24 unless told otherwise, and leaves IPv6 entries without one;
// point_to_point is off by default.
InterfaceEntry entry(std::string name, vt::platform::IpBytes a, std::array<uint8_t, 4> mask = {255, 255, 255, 0},
                     bool p2p = false) {
  InterfaceEntry e;
  e.name = std::move(name);
  e.address = a;
  if (!a.v6) e.netmask = mask;
  e.point_to_point = p2p;
  return e;
}

TEST(LocalAddresses, LanAddressChoice) {
  struct Case {
    std::vector<InterfaceEntry> entries;
    std::optional<IpAddress> lan;
  };
  Case cases[] = {
      {{entry("Ethernet", v4b(192, 168, 1, 20)), entry("Tailscale", v4b(100, 101, 102, 103), {255, 255, 255, 255})},
       v4(192, 168, 1, 20)},
      {{entry("ppp0", v4b(10, 8, 0, 2), {255, 255, 255, 255}, true), entry("eth0", v4b(192, 168, 1, 20))},
       v4(192, 168, 1, 20)},
      {{entry("Tailscale Tunnel", v4b(192, 168, 50, 2))}, std::nullopt},
      {{entry("lo", v4b(127, 0, 0, 1), {255, 0, 0, 0}), entry("eth0", v4b(172, 32, 0, 1)),
        entry("eth1", v4b(100, 64, 0, 1))},
       std::nullopt},
      {{entry("eth0", v4b(172, 31, 255, 254))}, v4(172, 31, 255, 254)},
      {{entry("veth", v4b(198, 51, 100, 2))}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = lan_ipv4_address_in(c.entries);
    EXPECT_EQ(got ? std::optional(got->first) : std::nullopt, c.lan);
  }
  // The pair's second member is the chosen entry's netmask, here entry's default 255.255.255.0.
  auto got = lan_ipv4_address_in(cases[0].entries);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, v4(255, 255, 255, 0));
}

TEST(LocalAddresses, TailnetInterfaceChoice) {
  std::array<uint8_t, 16> ula{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(find_tailscale_interface(std::vector{entry("Ethernet", v4b(192, 168, 1, 20)),
                                                 entry("Tailscale", v4b(100, 101, 102, 103))}),
            v4(100, 101, 102, 103));
  // An interface named for Tailscale that holds only an IPv6 address gives no answer, while the
  // next case accepts a 100.x address on an interface of another name.
  EXPECT_EQ(find_tailscale_interface(std::vector{entry("TAILSCALE", v6b(ula))}), std::nullopt);
  EXPECT_EQ(find_tailscale_interface(std::vector{entry("utun3", v4b(100, 70, 1, 2))}), v4(100, 70, 1, 2));
  EXPECT_EQ(find_tailscale_interface(std::vector{entry("utun3", v4b(10, 0, 0, 1)), entry("tailscale0", v4b(100, 128, 0, 1)),
                                                 entry("eth0", v4b(100, 70, 0, 1)), entry("tailscale0", v4b(100, 99, 0, 1))}),
            v4(100, 99, 0, 1));
}

TEST(LocalAddresses, SetsTextsAndBroadcasts) {
  std::vector<IpAddress> in{v4(192, 168, 1, 5), IpAddress::from_v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                            v4(127, 0, 0, 1), v4(192, 168, 1, 5)};
  auto set = own_address_set(in);
  EXPECT_EQ(std::vector<IpAddress>(set.begin(), set.end()),
            (std::vector<IpAddress>{v4(127, 0, 0, 1), v4(192, 168, 1, 5), in[1]}));

  std::array<uint8_t, 16> ula{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(first_tailnet_ipv4_text(std::vector{IpAddress::from_v6(ula), v4(192, 168, 1, 5), v4(100, 88, 1, 2),
                                                v4(100, 99, 1, 1)}),
            "100.88.1.2");
  EXPECT_EQ(first_tailnet_ipv4_text(std::vector{IpAddress::from_v6(ula)}), std::nullopt);

  EXPECT_EQ(private_ipv4_text(v4(172, 31, 0, 1)), "172.31.0.1");
  EXPECT_EQ(private_ipv4_text(v4(172, 32, 0, 1)), std::nullopt);
  EXPECT_EQ(private_ipv4_text(v4(100, 64, 0, 1)), std::nullopt);
  EXPECT_EQ(private_ipv4_text(IpAddress::from_v6(ula)), std::nullopt);

  auto with_bcast = entry("eth1", v4b(10, 1, 2, 3), {255, 255, 0, 0});
  with_bcast.broadcast = std::array<uint8_t, 4>{10, 1, 255, 255};
  EXPECT_EQ(ipv4_broadcast_targets_in(std::vector{entry("lo", v4b(127, 0, 0, 1), {255, 0, 0, 0}),
                                                  entry("ts", v4b(100, 100, 1, 1), {255, 255, 255, 255}),
                                                  entry("eth0", v4b(192, 168, 1, 20)), with_bcast,
                                                  entry("eth2", v4b(192, 168, 1, 21)), entry("v6", v6b(ula))}),
            (std::vector<IpAddress>{v4(10, 1, 255, 255), v4(192, 168, 1, 255)}));
}

}  // namespace
}  // namespace vt::discovery
