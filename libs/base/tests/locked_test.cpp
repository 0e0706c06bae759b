#include "vt/base/locked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "vt/base/fair_mutex.h"
#include "vt/base/thread.h"

using vt::base::FairMutex;
using vt::base::Locked;

// The poison marks behave the same whichever mutex the state sits behind.
template <typename Mutex>
class LockedPoison : public ::testing::Test {};
using Mutexes = ::testing::Types<std::mutex, FairMutex>;
TYPED_TEST_SUITE(LockedPoison, Mutexes);

TYPED_TEST(LockedPoison, FailureWhileHoldingPoisonsButKeepsDataUsable) {
  Locked<std::vector<int>, TypeParam> shared;
  shared.lock()->push_back(1);
  EXPECT_FALSE(shared.is_poisoned());

  // A thread that fails while holding the lock; the failure is caught at the
  // thread boundary and never takes the process down.
  vt::base::spawn_named("vantrel-test", [&] {
    auto g = shared.lock();
    g->push_back(2);
    throw std::runtime_error("boom");
  }).join();

  EXPECT_TRUE(shared.is_poisoned());
  auto g = shared.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, (std::vector<int>{1, 2}));
}

TYPED_TEST(LockedPoison, ExceptionCaughtInsideTheHolderDoesNotPoison) {
  Locked<int, TypeParam> shared{5};
  {
    auto g = shared.lock();
    try {
      throw std::runtime_error("handled");
    } catch (...) {
    }
    *g = 6;
  }
  EXPECT_FALSE(shared.is_poisoned());
  // A guard taken while an unrelated exception is already unwinding does not poison either.
  try {
    struct Probe {
      Locked<int, TypeParam>* s;
      ~Probe() { *s->lock() += 1; }
    } probe{&shared};
    throw std::runtime_error("unwinding");
  } catch (...) {
  }
  EXPECT_FALSE(shared.is_poisoned());
  EXPECT_EQ(*shared.lock(), 7);
}

// A thread that releases the lock and takes it back at once, step after step
// (as a decoder works through a feed), lets a thread that waits in after at
// most the step it is in: counted in the looping thread's own steps during
// which it saw the other waiting. (Behind a std::mutex the looping thread
// wins nearly every time, and the waiter waits for hundreds of steps.)
TEST(FairMutex, AThreadThatTakesTheLockBackAtOnceLetsAWaiterInWithinAStep) {
  struct Work {
    std::vector<char> pixels = std::vector<char>(256 * 1024);
    uint64_t steps = 0;
    uint64_t steps_while_waited_for = 0;
  };
  Locked<Work, FairMutex> shared;
  std::atomic<bool> stop{false};
  std::jthread decoder([&] {
    while (!stop.load()) {
      auto w = shared.lock();
      ++w->steps;
      if (shared.waiting() > 0) ++w->steps_while_waited_for;
      std::memset(w->pixels.data(), static_cast<int>(w->steps), w->pixels.size());  // the step's work
    }
  });
  // Each ask takes the count of the steps that went by while it waited.
  std::vector<uint64_t> counted;
  const auto ask = [&] {
    auto w = shared.lock();
    counted.push_back(std::exchange(w->steps_while_waited_for, 0));
    return w->steps;
  };
  for (int i = 0; i < 60000 && ask() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the decoder goes on alone meanwhile
    ask();
  }
  stop = true;
  EXPECT_GE(ask(), 10u);
  EXPECT_LE(*std::max_element(counted.begin(), counted.end()), 1u) << ::testing::PrintToString(counted);
}
