#pragma once
// Wake-on-LAN packets captured on the far side of a namespace LAN. The
// discovery tests and the session window's wake test share it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vt/testing/lan.h"

namespace vt::discovery::test {

using vt::testing::Lan;

// Receives on UDP ports 9 and 7 (broadcasts included) and appends one line per
// datagram: "<port> <destination address> <hex bytes>".
inline void capture(const std::string& file) {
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

inline std::vector<std::string> read_lines(const std::string& file) {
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

}  // namespace vt::discovery::test
