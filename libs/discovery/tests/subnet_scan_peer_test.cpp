// The subnet scan on a namespace LAN: real VNC servers (Xvnc, x11vnc), a
// server with another banner, a short reply, refused and silent addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/peers.h"
#include "vt/discovery/subnet_scan.h"
#include "vt/store/directory.h"
#include "vt/testing/lan.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;
using vt::testing::Lan;

IpAddress lan_ip(uint8_t last) { return IpAddress::from_v4({198, 51, 100, last}); }

// A blocking connect used only to wait until a server listens; the socket is closed whatever the
// outcome.
bool can_connect(const IpAddress& a, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.v4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Listens on port 5900 of each address, accepts and holds every connection
// without a word, and keeps the largest number open at once in `peak_file`.
void counting_server(const std::vector<IpAddress>& addresses, const std::string& peak_file) {
  std::vector<pollfd> fds;
  for (const auto& a : addresses) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5900);
    auto b = a.v4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) ::_exit(4);
    fds.push_back({fd, POLLIN, 0});
  }
  // The first `listeners` slots stay the listening sockets: only accepted connections are ever set
  // to -1, and erase_if keeps order.
  std::size_t listeners = fds.size();
  std::size_t peak = 0;
  std::ofstream(peak_file + ".ready") << "1";
  for (;;) {
    // Waits without a timeout; a failed poll simply retries.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    std::vector<pollfd> added;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i < listeners) {
        // New connections go into `added` and join after the loop, so the vector does not grow
        // while it is indexed.
        int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) added.push_back({c, POLLIN, 0});
      } else {
        char buf[16];
        // A zero or failed read on a readable connection is taken as the scanner closing its end.
        if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
    fds.insert(fds.end(), added.begin(), added.end());
    // Writing to a temporary file and renaming it keeps the test from reading a half-written
    // number.
    if (fds.size() - listeners > peak) {
      peak = fds.size() - listeners;
      std::ofstream(peak_file + ".tmp") << peak;
      std::rename((peak_file + ".tmp").c_str(), peak_file.c_str());
    }
  }
}

using ScanLan = vt::testing::LanTest;

TEST_F(ScanLan, ExactlyTheRfbServersAreHitsNamedByReverseLookup) {
  // Gives the host side .10 to .14 for the servers and .100 to .199 for the counting server.
  ASSERT_EQ(lan->run(Lan::Side::Host, {"sh", "-c",
                                       "for a in 10 11 12 13 14 $(seq 100 199); do "
                                       "ip addr add 198.51.100.$a/24 dev vth || exit 1; done"}),
            0);
  // Displays no other test's X server holds (the X lock files are shared).
  const int display = vt::rfb::test::free_display();
  const int second_display = vt::rfb::test::free_display();
  auto xvnc = lan->spawn(Lan::Side::Host,
                         {"Xvnc", ":" + std::to_string(display), "-rfbport", "5900", "-interface", "198.51.100.10",
                          "-geometry", "64x48", "-depth", "24", "-nolisten", "tcp", "-SecurityTypes", "None"},
                         "xvnc.log");
  auto xvfb = lan->spawn(Lan::Side::Host,
                         {"Xvfb", ":" + std::to_string(second_display), "-screen", "0", "64x48x24", "-nolisten", "tcp"},
                         "xvfb.log");
  // Waits up to 100 tries of 0.1 s for the second display's X socket before starting; $0 is the
  // display number passed after the script.
  auto x11vnc = lan->spawn(Lan::Side::Host,
                           {"sh", "-c",
                            "for i in $(seq 100); do [ -e /tmp/.X11-unix/X$0 ] && break; sleep 0.1; done; exec x11vnc "
                            "-display :$0 -rfbport 5900 -listen 198.51.100.11 -nopw -forever -shared -noshm",
                            std::to_string(second_display)},
                           "x11vnc.log");
  // Answers with a banner that is not RFB and closes.
  auto web = lan->spawn(Lan::Side::Host,
                        {"python3", "-c",
                         "import socket\n"
                         "s=socket.socket(); s.bind(('198.51.100.12',5900)); s.listen(8)\n"
                         "while True:\n"
                         "  c,_=s.accept(); c.sendall(b'SSH-2.0-OpenSSH_9.2\\r\\n'); c.close()\n"},
                        "web.log");
  // Sends an RFB banner cut short of its full version.
  auto shortr = lan->spawn(Lan::Side::Host,
                           {"python3", "-c",
                            "import socket\n"
                            "s=socket.socket(); s.bind(('198.51.100.13',5900)); s.listen(8)\n"
                            "while True:\n"
                            "  c,_=s.accept(); c.sendall(b'RFB 003.0'); c.close()\n"},
                           "short.log");
  // 198.51.100.14 refuses (nobody listens); addresses nobody owns stay silent.
  std::vector<IpAddress> counted;
  // A hundred silent addresses, more than the scan's workers, so the count of connections open at
  // once reaches its bound.
  for (uint8_t a = 100; a < 200; ++a) counted.push_back(lan_ip(a));
  std::string peak_file = (lan->state() / "peak").string();
  auto counter = lan->start_in(Lan::Side::Host, [&] { counting_server(counted, peak_file); });
  // The view side resolves only .10 and .11 back to names; the hit for .10 keeps only the first
  // label of its name.
  lan->set_hosts(Lan::Side::View, "198.51.100.10 xvnc-box.example.lan\n198.51.100.11 x11vnc-box\n");

  int rc = lan->run_in(Lan::Side::View, [&] {
    // Every server must accept before the scan starts, or a late one would look refused.
    for (uint8_t a : {10, 11, 12, 13}) {
      ASSERT_TRUE(Lan::wait_until([&] { return can_connect(lan_ip(a), 5900); }, 60s)) << int(a);
    }
    ASSERT_TRUE(Lan::wait_until([&] { return std::filesystem::exists(peak_file + ".ready"); }));
    auto shared = std::make_shared<DiscoveryShared>();
    // Set before the scan so the test can see the scan clear it when it ends.
    shared->directory.lock()->scanning = true;
    ScanConfig config;  // the real limits: 48 workers, 1.2 s, 1.2 s, 1.5 s
    subnet_scan_thread(shared, lan_ip(2), IpAddress::from_v4({255, 255, 255, 0}), config);
    auto dir = shared->directory.lock();
    EXPECT_FALSE(dir->scanning);
    // One bump for the whole scan.
    EXPECT_EQ(shared->generation.load(), 1u);
    // The non-RFB banner, the short reply, the refused address and the silent ones yield no hit.
    ASSERT_EQ(dir->scan_hits.size(), 2u);
    EXPECT_EQ(dir->scan_hits.at(lan_ip(10)), (ScanHit{"RFB 003.008", "xvnc-box", lan_ip(10), 5900}));
    EXPECT_EQ(dir->scan_hits.at(lan_ip(11)).banner.substr(0, 8), "RFB 003.");
    EXPECT_EQ(dir->scan_hits.at(lan_ip(11)).host_name, "x11vnc-box");
  });
  EXPECT_EQ(rc, 0);
  std::ifstream in(peak_file);
  std::size_t peak = 0;
  in >> peak;
  // Connections were held open side by side, never more than 48 at once.
  EXPECT_GT(peak, 1u);
  // The peak of open connections may not exceed kScanWorkers.
  EXPECT_LE(peak, kScanWorkers);
}

}  // namespace
}  // namespace vt::discovery
