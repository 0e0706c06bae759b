// TCP connects over loopback that end on time: connected, refused, out of
// time, and stopped, one at a time and side by side.
#include "vt/net/tcp_connect.h"
#include "support/loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
  Listener(bool v6, int backlog) : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    socklen_t len = loopback(v6).to_sockaddr(ss);
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0 &&
          ::listen(fd_.get(), backlog) == 0;
    if (ok_) address_ = *local_address_of(fd_.get());
  }
  bool ok() const { return ok_; }
  const SocketAddress& address() const { return address_; }
  void close() { fd_.reset(); }

 private:
  base::OwnedFd fd_;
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
  EXPECT_EQ(peer_address_of(r->get()), listener.address());
  EXPECT_EQ(local_address_of(r->get())->family(), listener.address().family());
  // Back in blocking mode, for plain reads and writes.
  EXPECT_EQ(::fcntl(r->get(), F_GETFL) & O_NONBLOCK, 0);

  auto refused = connect_tcp(closed_port(GetParam()), Clock::now() + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::error_code(ECONNREFUSED, std::system_category()));
}

TEST_P(TcpConnect, DeadlineAndStopEndAConnectThatHangs) {
  Listener full(GetParam(), 0);
  ASSERT_TRUE(full.ok());
  auto first = connect_tcp(full.address(), Clock::now() + 10s);
  ASSERT_TRUE(first) << first.error().message();

  auto timed_out = connect_tcp(full.address(), Clock::now() + 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), std::error_code(ETIMEDOUT, std::system_category()));

  // A stop wakes the wait long before its far deadline.
  std::stop_source stop;
  auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return connect_tcp(full.address(), start + 60s, stop.get_token()); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), std::error_code(ECANCELED, std::system_category()));
  EXPECT_LT(Clock::now() - start, 30s);

  // Stopped before the call: nothing is tried.
  auto early = connect_tcp(full.address(), Clock::now() + 60s, stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), std::error_code(ECANCELED, std::system_category()));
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
  EXPECT_EQ(results[0].error(), std::error_code(ETIMEDOUT, std::system_category()));
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(peer_address_of(results[1]->get()), open.address());
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error(), std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_TRUE(results[3]);
  EXPECT_TRUE(connect_tcp_each({}, Clock::now()).empty());
}

INSTANTIATE_TEST_SUITE_P(Families, TcpConnect, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace vt::net
