#include "vt/base/locked.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "vt/base/thread.h"

using vt::base::Locked;

TEST(Locked, FailureWhileHoldingPoisonsButKeepsDataUsable) {
  Locked<std::vector<int>> shared;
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

TEST(Locked, ExceptionCaughtInsideTheHolderDoesNotPoison) {
  Locked<int> shared{5};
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
      Locked<int>* s;
      ~Probe() { *s->lock() += 1; }
    } probe{&shared};
    throw std::runtime_error("unwinding");
  } catch (...) {
  }
  EXPECT_FALSE(shared.is_poisoned());
  EXPECT_EQ(*shared.lock(), 7);
}
