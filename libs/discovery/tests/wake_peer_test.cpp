// Wake-on-LAN packets captured on the far side of a namespace LAN.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>

#include "support/wake_lan.h"
#include "vt/discovery/wake.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;
using vt::testing::Lan;
using test::read_lines;
using test::WakeLan;

// Sends from the View side of the fixture's LAN; the host side writes one line per captured
// datagram to `file`, which is compared with the expected set.
TEST_F(WakeLan, MagicPacketsReachPorts9And7OfEveryTarget) {
  vt::store::Computer c;
  c.name = "Studio";
  c.host = "198.51.100.1:5960";
  // The middle text does not parse and is left out; the third still parses despite dashes and the
  // one-digit part "B".
  c.wake_addresses = {"a4:83:e7:0b:1c:2d", "not a mac", "A4-83-E7-B-1C-2E"};
  int rc = lan->run_in(Lan::Side::View, [&] {
    std::vector<MacAddress> macs{*parse_mac_address(c.wake_addresses[0]),
                                             *parse_mac_address(c.wake_addresses[2])};
    ::testing::internal::CaptureStderr();
    // 2 MACs x 3 targets x 2 ports (9 and 7) = 12 datagrams.
    std::size_t sent = wake_on_lan_thread(c, macs);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Targets: 198.51.100.1 (the host), 198.51.100.255 (the link), 255.255.255.255.
    EXPECT_EQ(sent, 12u);
    EXPECT_EQ(err, "Vantrel: Wake on LAN for Studio: 12 packets\n");
  });
  ASSERT_EQ(rc, 0);
  // Every target reaches the host side once per MAC and port: 12 datagrams.
  ASSERT_TRUE(Lan::wait_until([&] { return read_lines(file).size() >= 12; }, 60s));
  // Two lowercase hex digits per packet byte, the form the captured lines use: 102 bytes give 204
  // characters.
  auto hex = [](const MacAddress& mac) {
    std::string s;
    for (uint8_t b : build_wake_on_lan_packet(mac)) s += fmt::format("{:02x}", b);
    return s;
  };
  std::string first = hex({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d});
  std::string second = hex({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2e});
  EXPECT_EQ(first.substr(0, 16), "ffffffffffffa483");
  EXPECT_EQ(first.size(), 204u);
  // Every key appears once (2 ports x 3 targets x 2 packets = 12), so a duplicate or extra line
  // fails the comparison; arrival order is not checked.
  std::map<std::string, int> want;
  for (const char* port : {"9", "7"}) {
    for (const char* target : {"198.51.100.1", "198.51.100.255", "255.255.255.255"}) {
      for (const auto& packet : {first, second}) want[fmt::format("{} {} {}", port, target, packet)] = 1;
    }
  }
  std::map<std::string, int> got;
  for (const auto& l : read_lines(file)) ++got[l];
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vt::discovery
