/*
 * Tests two pure helpers of the subnet scan, parsing the port text and reducing a reverse name to
 * a label, then runs the scan workers against loopback servers. BannerServer listens on a chosen
 * 127.0.0.x address, writes a fixed reply to each connection, can keep its sending side open, and
 * counts any bytes the scanner sends; its Wake lets the destructor break the poll so the thread
 * can be joined.
 */
#include "vt/discovery/subnet_scan.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "vt/base/text.h"
#include "vt/net/socket.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;

// Only a full decimal number in 0..65535, with an optional leading plus and leading zeros, is
// taken; spaces on either side, a sign alone, a minus, overflow and other bytes fall back to 5900,
// as does no text.
TEST(SubnetScan, PortFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    uint16_t port;
  } cases[] = {{std::nullopt, 5900}, {"+5901", 5901}, {"5901 ", 5900}, {"65536", 5900}, {"-1", 5900},
               {"", 5900},           {"+", 5900},      {"-", 5900},     {"0", 0},         {"65535", 65535},
               {"00005901", 5901},   {"59x1", 5900},   {"\xff", 5900},  {" 5901", 5900}, {"99999999999999999999", 5900}};
  for (const auto& c : cases) EXPECT_EQ(parse_scan_port(c.text), c.port) << (c.text ? *c.text : "unset");
}

// The first dot-separated label is kept unless it is empty, starts with a sign, or is all digits
// with a value of 255 or less, leading zeros included as in 000 and 0255; 256 and 1000 pass.
TEST(SubnetScan, ReverseNameLabels) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
  } cases[] = {{"nas.home.lan", "nas"}, {"studio", "studio"}, {"42.example.lan", std::nullopt},
               {"+7.example", std::nullopt}, {"256.example.lan", "256"}, {".lan", std::nullopt},
               {"000.x", std::nullopt},  {"0255.x", std::nullopt}, {"1000.x", "1000"}};
  for (const auto& c : cases) EXPECT_EQ(reverse_name_label(c.name), c.label) << c.name;
}

// Ends the sending direction of a connection: the peer reads the end of the
// stream, and what it sends still arrives.
void shutdown_send(const net::Socket& s) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s.get()), SD_SEND);
#else
  ::shutdown(s.get(), SHUT_WR);
#endif
}

// A loopback TCP server that answers each connection with fixed bytes (or
// with nothing) and then ends its side; it counts what it received.
class BannerServer {
 public:
  // Port 0 lets the system choose; port() then reports the bound one, which the other servers in a
  // test reuse on their own addresses.
  BannerServer(std::array<uint8_t, 4> ip, uint16_t port, std::string reply, bool hold = false)
      : reply_(std::move(reply)), hold_(hold) {
    auto opened = net::Socket::open(net::SocketAddress::Family::V4, net::Socket::Type::Stream);
    auto wake = net::Wake::open();
    EXPECT_TRUE(opened && wake);
    if (!opened || !wake) return;
    listener_ = std::move(*opened);
    wake_ = std::move(*wake);
    EXPECT_FALSE(listener_.bind(net::SocketAddress::v4(ip, port)));
    EXPECT_FALSE(listener_.listen(16));
    if (auto local = listener_.local_address()) port_ = local->port();
    thread_ = std::thread([this] { serve(); });
  }
  ~BannerServer() {
    wake_.notify();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::size_t received() const { return received_.load(); }

 private:
  // Waits for `s` to be readable; false when the server is closing.
  bool wait_for(const net::Socket& s) const {
    net::PollItem items[] = {{.socket = s.get(), .want_read = true}, {.socket = wake_.pollable(), .want_read = true}};
    auto ready = net::poll_sockets(items, std::chrono::milliseconds(-1));
    // False when polling fails or the wake fired, which the destructor triggers.
    return ready && !items[1].ready();
  }
  void serve() {
    while (wait_for(listener_)) {
      auto c = listener_.accept();
      if (!c) continue;
      if (!reply_.empty()) {
        (void)c->send(vt::base::text_bytes(reply_));
      }
      // Without hold the server half-closes after its reply, so the scanner sees end of stream
      // instead of waiting out its receive timeout.
      if (!hold_) shutdown_send(*c);
      uint8_t buf[64];
      // Reads until the peer closes or the server stops, only to count what the scanner sent.
      for (;;) {
        if (!wait_for(*c)) return;
        auto n = c->receive(buf);
        if (!n || *n == 0) break;
        received_ += *n;
      }
    }
  }
  net::Socket listener_;
  net::Wake wake_;
  uint16_t port_ = 0;
  std::string reply_;
  bool hold_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

TEST(SubnetScan, OnlyRfbBannersAreHitsAndNothingIsSent) {
  BannerServer rfb38({127, 0, 0, 2}, 0, "RFB 003.008\n");
  uint16_t port = rfb38.port();
  // All servers share rfb38's port on their own loopback addresses, so one config port covers
  // every candidate.
  BannerServer web({127, 0, 0, 3}, port, "HTTP/1.1 400 Bad Request\r\n\r\n");
  BannerServer short_reply({127, 0, 0, 4}, port, "RFB 003.0");
  BannerServer apple({127, 0, 0, 5}, port, "RFB 003.889\n");
  BannerServer silent({127, 0, 0, 6}, port, "", true);
  // 127.0.0.7: nobody listens.
  ScanConfig config;
  config.port = port;
  config.connect_timeout = 5s;
  // Bounds the wait on the silent server, which sends nothing and keeps its side open.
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
