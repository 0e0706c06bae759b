// Wake-on-LAN packets captured on the far side of a namespace LAN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "app/active_session.h"
#include "discovery/wake.h"
#include "vt/testing/lan.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;
using vt::testing::Lan;

// Receives on UDP ports 9 and 7 (broadcasts included) and appends one line per
// datagram: "<port> <destination address> <hex bytes>".
void capture(const std::string& file) {
  int fds[2];
  uint16_t ports[2] = {9, 7};
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fds[i], IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ports[i]);
    if (::bind(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(4);
  }
  std::ofstream(file + ".ready") << "1";
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      uint8_t buf[512];
      alignas(cmsghdr) char control[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fds[i], &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      std::string dest = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char text[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
          dest = text;
        }
      }
      std::string line = fmt::format("{} {} ", ports[i], dest);
      for (ssize_t k = 0; k < n; ++k) line += fmt::format("{:02x}", buf[k]);
      std::ofstream(file, std::ios::app) << line << '\n';
    }
  }
}

std::vector<std::string> read_lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A LAN whose host side captures ports 9 and 7 into `file`; the viewer side
// routes the limited broadcast out of its namespace.
struct WakeLan : vt::testing::LanTest {
  std::string file;
  Lan::Process listener;

  void SetUp() override {
    vt::testing::LanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(lan->run(Lan::Side::View, {"ip", "route", "add", "default", "dev", "vtv"}), 0);
    file = (lan->state() / "wake.txt").string();
    listener = lan->start_in(Lan::Side::Host, [this] { capture(file); });
    ASSERT_TRUE(Lan::wait_until([&] { return std::filesystem::exists(file + ".ready"); }));
  }
};

TEST_F(WakeLan, MagicPacketsReachPorts9And7OfEveryTarget) {
  vt::store::Computer c;
  c.name = "Studio";
  c.host = "198.51.100.1:5960";
  c.wake_addresses = {"a4:83:e7:0b:1c:2d", "not a mac", "A4-83-E7-B-1C-2E"};
  int rc = lan->run_in(Lan::Side::View, [&] {
    std::vector<vt::client::MacAddress> macs{*vt::client::parse_mac_address(c.wake_addresses[0]),
                                             *vt::client::parse_mac_address(c.wake_addresses[2])};
    ::testing::internal::CaptureStderr();
    std::size_t sent = wake_on_lan_thread(c, macs);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Targets: 198.51.100.1 (the host), 198.51.100.255 (the link), 255.255.255.255.
    EXPECT_EQ(sent, 12u);
    EXPECT_EQ(err, "Vantrel: Wake on LAN for Studio: 12 packets\n");
  });
  ASSERT_EQ(rc, 0);
  // Every target reaches the host side once per MAC and port: 12 datagrams.
  ASSERT_TRUE(Lan::wait_until([&] { return read_lines(file).size() >= 12; }, 60s));
  auto hex = [](const vt::client::MacAddress& mac) {
    std::string s;
    for (uint8_t b : vt::client::build_wake_on_lan_packet(mac)) s += fmt::format("{:02x}", b);
    return s;
  };
  std::string first = hex({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d});
  std::string second = hex({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2e});
  EXPECT_EQ(first.substr(0, 16), "ffffffffffffa483");
  EXPECT_EQ(first.size(), 204u);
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

// "Wake and Reconnect" in a session window goes through session control's
// wake, which is the same sender: the host's own address and the link's
// broadcast get the packets too, not only the limited broadcast.
TEST_F(WakeLan, SessionControlWakesThroughTheSameSender) {
  vt::store::Computer c;
  c.name = "Studio";
  c.host = "198.51.100.1";
  c.wake_addresses = {"a4:83:e7:0b:1c:2d"};
  int rc = lan->run_in(Lan::Side::View, [&] {
    vt::app::SessionSeams seams;
    seams.wake(c);
    // The sender's thread is detached: this process stays until its packets
    // have arrived.
    EXPECT_TRUE(Lan::wait_until([&] { return read_lines(file).size() >= 6; }, 60s));
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(Lan::wait_until([&] { return read_lines(file).size() >= 6; }, 60s));
  std::set<std::string> targets;
  for (const auto& l : read_lines(file)) targets.insert(l.substr(0, l.rfind(' ')));
  EXPECT_EQ(targets, (std::set<std::string>{"7 198.51.100.1", "7 198.51.100.255", "7 255.255.255.255",
                                            "9 198.51.100.1", "9 198.51.100.255", "9 255.255.255.255"}));
}

}  // namespace
}  // namespace vt::discovery
