#include "vt/discovery/subnet_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;

TEST(SubnetScan, PortFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    uint16_t port;
  } cases[] = {{std::nullopt, 5900}, {"+5901", 5901}, {"5901 ", 5900}, {"65536", 5900}, {"-1", 5900},
               {"", 5900},           {"+", 5900},      {"-", 5900},     {"0", 0},         {"65535", 65535},
               {"00005901", 5901},   {"59x1", 5900},   {"\xff", 5900},  {" 5901", 5900}, {"99999999999999999999", 5900}};
  for (const auto& c : cases) EXPECT_EQ(parse_scan_port(c.text), c.port) << (c.text ? *c.text : "unset");
}

TEST(SubnetScan, ReverseNameLabels) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
  } cases[] = {{"nas.home.lan", "nas"}, {"studio", "studio"}, {"42.example.lan", std::nullopt},
               {"+7.example", std::nullopt}, {"256.example.lan", "256"}, {".lan", std::nullopt},
               {"000.x", std::nullopt},  {"0255.x", std::nullopt}, {"1000.x", "1000"}};
  for (const auto& c : cases) EXPECT_EQ(reverse_name_label(c.name), c.label) << c.name;
}

// A loopback TCP server that answers each connection with fixed bytes (or
// with nothing) and then closes; it counts what it received.
class BannerServer {
 public:
  BannerServer(const char* ip, uint16_t port, std::string reply, bool hold = false)
      : port_(port), reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    sa.sin_port = htons(port_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~BannerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::size_t received() const { return received_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (!hold_) ::shutdown(c, SHUT_WR);
      char buf[64];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) received_ += static_cast<std::size_t>(n);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string reply_;
  bool hold_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

TEST(SubnetScan, OnlyRfbBannersAreHitsAndNothingIsSent) {
  BannerServer rfb38("127.0.0.2", 0, "RFB 003.008\n");
  uint16_t port = rfb38.port();
  BannerServer web("127.0.0.3", port, "HTTP/1.1 400 Bad Request\r\n\r\n");
  BannerServer short_reply("127.0.0.4", port, "RFB 003.0");
  BannerServer apple("127.0.0.5", port, "RFB 003.889\n");
  BannerServer silent("127.0.0.6", port, "", true);
  // 127.0.0.7: nobody listens.
  ScanConfig config;
  config.port = port;
  config.connect_timeout = 5s;
  config.receive_timeout = 300ms;
  config.name_wait = 20s;
  config.reverse_lookup = [](const IpAddress& a) -> std::optional<std::string> {
    if (a.v4()[3] == 2) return "studio";
    return std::nullopt;
  };
  std::atomic<bool> stop{false};
  std::vector<IpAddress> candidates;
  for (uint8_t i = 2; i <= 7; ++i) candidates.push_back(IpAddress::from_v4({127, 0, 0, i}));
  auto hits = run_scan_workers(candidates, stop, config);
  std::sort(hits.begin(), hits.end(), [](const ScanHit& a, const ScanHit& b) { return a.address < b.address; });
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (ScanHit{"RFB 003.008", "studio", candidates[0], port}));
  EXPECT_EQ(hits[1], (ScanHit{"RFB 003.889", std::nullopt, candidates[3], port}));
  EXPECT_EQ(rfb38.received() + web.received() + short_reply.received() + apple.received() + silent.received(), 0u);
  stop.store(true);
  EXPECT_TRUE(run_scan_workers(candidates, stop, config).empty());
}

}  // namespace
}  // namespace vt::discovery
