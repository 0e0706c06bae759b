// Wake-on-LAN: MAC texts, targets, the magic packet, and sending it — on
// Linux inside a network namespace that the test makes for itself, on
// Windows to loopback only.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "vt/discovery/wake_on_lan.h"
#include "vt/net/socket.h"

namespace vt::discovery {
namespace {

TEST(WakeOnLan, MagicPacketIsSixFfThenTheMacSixteenTimes) {
  MacAddress mac{0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6};
  auto packet = build_wake_on_lan_packet(mac);
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF) << i;
  for (std::size_t rep = 0; rep < 16; ++rep) {
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[6 + 6 * rep + i], mac[i]) << rep << "/" << i;
  }
}

TEST(WakeOnLan, MacAddressTexts) {
  const MacAddress abc{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    const char* text;
    std::optional<MacAddress> mac;
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", abc},
      {"AA-BB-CC-DD-EE-FF", abc},
      {"aa:bb-cc:dd-ee:ff", abc},         // separators mixed
      {"aa:bb:cc:dd:ee", std::nullopt},   // five parts
      {"aa:bb:cc:dd:ee:ff:zz", abc},      // a seventh part that does not read is skipped
      {"aa:bb::cc:dd:ee:ff", abc},        // so is an empty part
      {"aa:bb:cc:dd:ee:ff:01", std::nullopt},  // seven good parts
      {"+aa:0bb:cc:dd:ee:000ff", abc},    // a plus sign and leading zeros
      {"aa:bb:cc:dd:ee:100", std::nullopt},  // 0x100 does not fit a byte
      {"1:2:3:4:5:6", MacAddress{1, 2, 3, 4, 5, 6}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mac_address(c.text), c.mac) << c.text;
}

TEST(WakeOnLan, Ipv4Targets) {
  using V = std::vector<Ipv4Address>;
  const Ipv4Address bcast = kLimitedBroadcast;
  EXPECT_EQ(wake_ipv4_targets(std::nullopt, std::nullopt, "192.168.1.20:5960"), (V{{192, 168, 1, 20}, bcast}));
  EXPECT_EQ(wake_ipv4_targets(std::nullopt, std::nullopt, "studio.local"), (V{bcast}));
  EXPECT_EQ(wake_ipv4_targets(std::nullopt, std::nullopt, "100.100.1.2"), (V{bcast}));  // tailnet
  EXPECT_EQ(wake_ipv4_targets(std::nullopt, std::nullopt, std::nullopt), (V{bcast}));
  EXPECT_EQ(wake_ipv4_targets(Ipv4Address{192, 168, 1, 255}, Ipv4Address{10, 0, 0, 255}, "192.168.1.255"),
            (V{{10, 0, 0, 255}, {192, 168, 1, 255}, bcast}));
  EXPECT_EQ(wake_ipv4_targets(std::nullopt, std::nullopt, "100.128.0.1"), (V{{100, 128, 0, 1}, bcast}));
}

TEST(WakeOnLan, SendingOrderIsMacThenTargetThenPortNineAndSeven) {
  const MacAddress a{2, 0, 0, 0, 0, 0xa};
  const MacAddress b{2, 0, 0, 0, 0, 0xb};
  const MacAddress macs[] = {a, b};
  const Ipv4Address t1{10, 0, 0, 1}, t2{10, 0, 0, 2}, t3 = kLimitedBroadcast;
  const Ipv4Address targets[] = {t1, t2, t3};
  EXPECT_EQ(wake_datagrams(macs, targets), (std::vector<WakeDatagram>{
                                               {a, t1, 9}, {a, t1, 7}, {a, t2, 9}, {a, t2, 7}, {a, t3, 9}, {a, t3, 7},
                                               {b, t1, 9}, {b, t1, 7}, {b, t2, 9}, {b, t2, 7}, {b, t3, 9}, {b, t3, 7},
                                           }));
  EXPECT_TRUE(wake_datagrams({}, targets).empty());
}

// A UDP socket on `port` of every local address; a receive waits at most 200 ms.
std::optional<net::Socket> bound_receiver(uint16_t port) {
  auto s = net::Socket::open(net::SocketAddress::Family::V4, net::Socket::Type::Datagram);
  if (!s) {
    ADD_FAILURE() << "no UDP socket: " << s.error().message();
    return std::nullopt;
  }
  if (auto e = s->bind(net::SocketAddress::v4({0, 0, 0, 0}, port))) {
    ADD_FAILURE() << "cannot bind UDP port " << port << ": " << e.message();
    return std::nullopt;
  }
  (void)s->set_receive_timeout(std::chrono::milliseconds(200));
  return std::move(*s);
}

// Every datagram waiting on `s`.
std::vector<std::vector<uint8_t>> drain(net::Socket& s) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    std::vector<uint8_t> buf(2048);
    auto n = s.receive(buf);
    if (!n) return out;
    buf.resize(*n);
    out.push_back(std::move(buf));
  }
}

// Sends for two MACs to `targets` (each reaching this machine) and checks
// that ports 9 and 7 each got every MAC's packet once per target, in order.
void expect_every_packet_arrives(std::span<const Ipv4Address> targets) {
  const MacAddress a{0x02, 0, 0, 0, 0, 0x0a};
  const MacAddress b{0x02, 0, 0, 0, 0, 0x0b};
  auto port9 = bound_receiver(9);
  auto port7 = bound_receiver(7);
  if (!port9 || !port7) return;
  const MacAddress macs[] = {a, b};
  EXPECT_EQ(send_magic_packets(macs, targets), 4 * targets.size());

  for (net::Socket* s : {&*port9, &*port7}) {
    auto got = drain(*s);
    ASSERT_EQ(got.size(), 2 * targets.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& expected = build_wake_on_lan_packet(i < targets.size() ? a : b);
      EXPECT_EQ(got[i], std::vector<uint8_t>(expected.begin(), expected.end())) << i;
    }
  }
}

#ifdef _WIN32
// Wherever the Windows tests run, nothing leaves the machine: loopback only.
TEST(WakeOnLan, SendsToPortNineThenSevenOfEveryTargetForEveryMac) {
  const Ipv4Address targets[] = {{127, 0, 0, 1}, {127, 0, 0, 2}};
  expect_every_packet_arrives(targets);
}
#else
// Runs `body` on a thread of its own inside a fresh network namespace with
// loopback up (and, when asked, a default route through loopback so that
// 255.255.255.255 can be sent to). Nothing sent there reaches any real network.
// False when no namespace could be made; the body then does not run.
bool in_private_netns(bool default_route, const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    const char* cmd = default_route ? "ip link set lo up && ip route add default dev lo" : "ip link set lo up";
    if (std::system(cmd) != 0) {
      ADD_FAILURE() << "cannot set up loopback in the test namespace";
      return;
    }
    body();
  });
  t.join();
  return made;
}

TEST(WakeOnLan, SendsToPortNineThenSevenOfEveryTargetForEveryMac) {
  bool ran = in_private_netns(true, [&] {
    const Ipv4Address targets[] = {{127, 0, 0, 1}, {127, 0, 0, 2}, kLimitedBroadcast};
    expect_every_packet_arrives(targets);
  });
  if (!ran) GTEST_SKIP() << "no network namespace for this test; nothing was sent";
}

TEST(WakeOnLan, RefusedDatagramsAreNotCounted) {
  // Without any route, the broadcast cannot leave; only loopback gets its two.
  const MacAddress mac{0x02, 1, 2, 3, 4, 5};
  bool ran = in_private_netns(false, [&] {
    const Ipv4Address targets[] = {kLimitedBroadcast, {127, 0, 0, 1}};
    EXPECT_EQ(send_magic_packets(std::span(&mac, 1), targets), 2u);
    EXPECT_EQ(send_magic_packets({}, targets), 0u);
  });
  if (!ran) GTEST_SKIP() << "no network namespace for this test; nothing was sent";
}
#endif

}  // namespace
}  // namespace vt::discovery
