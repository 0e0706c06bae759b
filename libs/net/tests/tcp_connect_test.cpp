// TCP connects over loopback that end on time: connected, refused, out of
// time, and stopped, one at a time and side by side.
#include "vt/net/tcp_connect.h"
#include "support/loopback.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vt::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening TCP socket on loopback. With a backlog of 0 and nobody
// accepting, one connection fills its queue and the system then ignores
// further connection requests: those connects hang until given up.
class Listener {
 public:
  Listener(bool v6, int backlog) {
    auto s = Socket::open(loopback(v6).family(), Socket::Type::Stream);
    if (!s) return;
    socket_ = std::move(*s);
    ok_ = !socket_.bind(loopback(v6)) && !socket_.listen(backlog);
    if (ok_) address_ = *socket_.local_address();
  }
  bool ok() const { return ok_; }
  const SocketAddress& address() const { return address_; }
  void close() { socket_.reset(); }

 private:
  Socket socket_;
  bool ok_ = false;
  SocketAddress address_;
};

// A loopback port that nothing listens on.
SocketAddress closed_port(bool v6) {
  Listener l(v6, 1);
  auto a = l.address();
  l.close();
  return a;
}

class TcpConnect : public ::testing::TestWithParam<bool> {};

TEST_P(TcpConnect, ConnectsOrReportsRefusal) {
  Listener listener(GetParam(), 4);
  ASSERT_TRUE(listener.ok());
  auto r = connect_tcp(listener.address(), Clock::now() + 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->peer_address(), listener.address());
  EXPECT_EQ(r->local_address()->family(), listener.address().family());
  // Back in blocking mode, for plain reads and writes: a receive waits for
  // its time limit rather than saying at once that nothing is there.
  ASSERT_FALSE(r->set_receive_timeout(300ms));
  uint8_t byte = 0;
  auto start = Clock::now();
  auto got = r->receive(std::span(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_GE(Clock::now() - start, 250ms) << got.error().message();

  auto refused = connect_tcp(closed_port(GetParam()), Clock::now() + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SocketError::Refused) << refused.error().message();
  EXPECT_EQ(refused.error().category(), std::system_category());
}

TEST_P(TcpConnect, DeadlineAndStopEndAConnectThatHangs) {
  Listener full(GetParam(), 0);
  ASSERT_TRUE(full.ok());
  auto first = connect_tcp(full.address(), Clock::now() + 10s);
  ASSERT_TRUE(first) << first.error().message();

  auto timed_out = connect_tcp(full.address(), Clock::now() + 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), system_socket_error(SocketError::TimedOut));

  // A stop wakes the wait long before its far deadline.
  std::stop_source stop;
  auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return connect_tcp(full.address(), start + 60s, stop.get_token()); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), system_socket_error(SocketError::Canceled));
  EXPECT_LT(Clock::now() - start, 30s);

  // Stopped before the call: nothing is tried.
  auto early = connect_tcp(full.address(), Clock::now() + 60s, stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), system_socket_error(SocketError::Canceled));
}

// Side by side: every peer gets its own outcome, in order, under one deadline.
TEST_P(TcpConnect, ManyAtOnceEachWithItsOutcome) {
  Listener open(GetParam(), 4), full(GetParam(), 0);
  ASSERT_TRUE(open.ok() && full.ok());
  auto filler = connect_tcp(full.address(), Clock::now() + 10s);
  ASSERT_TRUE(filler);
  std::vector<SocketAddress> peers{full.address(), open.address(), closed_port(GetParam()), open.address()};
  auto results = connect_tcp_each(peers, Clock::now() + 500ms);
  ASSERT_EQ(results.size(), peers.size());
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error(), system_socket_error(SocketError::TimedOut));
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(results[1]->peer_address(), open.address());
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error(), SocketError::Refused);
  EXPECT_TRUE(results[3]);
  EXPECT_TRUE(connect_tcp_each({}, Clock::now()).empty());
}

INSTANTIATE_TEST_SUITE_P(Families, TcpConnect, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace vt::net
