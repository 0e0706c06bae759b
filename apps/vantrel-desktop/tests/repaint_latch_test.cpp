// The window's wake-up latch under requests from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/repaint_latch.h"

namespace vt::app {
namespace {

// Four threads request as fast as they can while the "window" takes wake-ups:
// never more than one waits, every request made after a take is followed by a
// post (none is lost), and a refused post lets the next request try again.
TEST(RepaintLatch, AtMostOneWakeUpWaitsAndNoneIsLost) {
  RepaintLatch latch;
  std::atomic<int> waiting{0};
  std::atomic<int> most{0};
  std::atomic<bool> stop{false};
  auto post = [&] {
    const int now = waiting.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return true;
  };
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200000; ++i) latch.request(post);
    });
  }
  std::jthread window([&] {
    while (!stop.load()) {
      if (waiting.load() > 0) {
        waiting.fetch_sub(1);
        latch.taken();
      }
    }
  });
  senders.clear();
  stop = true;
  window.join();
  EXPECT_EQ(most.load(), 1);
  const auto c = latch.counts();
  EXPECT_EQ(c.requests, 800000u);
  EXPECT_EQ(c.failures, 0u);
  // A wake-up still waits or the last was taken; the next request posts once taken.
  if (waiting.load() == 1) latch.taken();
  latch.request(post);
  EXPECT_EQ(latch.counts().posts, c.posts + 1);

  RepaintLatch refusing;
  refusing.request([] { return false; });
  EXPECT_FALSE(refusing.pending());
  refusing.request([] { return true; });
  EXPECT_EQ(refusing.counts().posts, 2u);
  EXPECT_EQ(refusing.counts().failures, 1u);
}

}  // namespace
}  // namespace vt::app
