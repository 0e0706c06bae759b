/*
 * Tests the channel's delivery from many senders, the three kinds of receive error, and
 * disconnection from each side. Each test takes the sender and receiver from channel<T>() and ends
 * a sender by moving it into a local inside a block, so it is destroyed there.
 */
#include "vt/base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vt::base::channel;
using vt::base::RecvError;

TEST(Channel, ManyProducersDeliverEverythingInPerSenderOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  { auto drop = std::move(tx); }
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (;;) {
    auto v = rx.recv_timeout(5s);
    if (!v) {
      ASSERT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    // next[t] is the value expected from thread t, so values from one sender must arrive as 0, 1,
    // 2 and so on.
    ASSERT_EQ(v->second, next[v->first]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Channel, EmptyTimeoutAndDisconnectAreTold) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  tx.send(7);
  auto copy = tx;
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.senders_gone());  // the copy still sends
  { auto drop = std::move(copy); }
  // Queued values outlive the senders; then the end is reported.
  EXPECT_EQ(*rx.try_recv(), 7);
  // Disconnected comes only once the queued value has been taken.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  std::jthread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvError::Disconnected);
  // Far below the 10 s timeout: the receiver was woken by the last sender going, not by the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  EXPECT_TRUE(tx.connected());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.connected());
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}
