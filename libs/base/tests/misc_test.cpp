// Session clock, counter starts, thread names and the standard library's
// stop callbacks across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "vt/base/clock.h"
#include "vt/base/random.h"
#include "vt/base/release.h"
#include "vt/base/thread.h"

using namespace std::chrono_literals;
using namespace vt::base;

TEST(SessionClock, StartsAtOneSecondAndIsMonotonic) {
  auto start = std::chrono::steady_clock::now();
  SessionClock c(start);
  EXPECT_EQ(c.at(start), 1s);
  EXPECT_EQ(c.at(start - 5s), 1s);  // never before the start
  EXPECT_EQ(c.at(start + 250ms), 1250ms);
  auto a = c.now();
  auto b = c.now();
  EXPECT_LE(a, b);
  EXPECT_GE(a, 1s);
}

TEST(SessionClock, WireNanosIsNeverZero) {
  EXPECT_EQ(wire_nanos(SessionTime{0}), 1u);
  EXPECT_EQ(wire_nanos(SessionTime{-3}), 1u);
  EXPECT_EQ(wire_nanos(1s), 1'000'000'000u);
  EXPECT_EQ(wire_nanos(SessionTime::max()), static_cast<uint64_t>(INT64_MAX));
}

TEST(CounterStart, FollowsTheRuleForRandomAndFallbackSeeds) {
  struct Case {
    std::optional<std::array<uint8_t, 4>> bytes;
    uint32_t pid;
    uint32_t want;
  };
  const Case cases[] = {
      {std::array<uint8_t, 4>{0, 0, 0, 0}, 0, 1},
      {std::array<uint8_t, 4>{0x7F, 0xFF, 0xFF, 0xFE}, 0, 0x7FFFFFFF},
      {std::array<uint8_t, 4>{0x7F, 0xFF, 0xFF, 0xFF}, 0, 1},  // wraps to the start
      {std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFFFFFFu % 0x7FFFFFFFu + 1},
      {std::nullopt, 0x5A5A5A5A, 1},
      {std::nullopt, 1234, (1234u ^ 0x5A5A5A5Au) % 0x7FFFFFFFu + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_start_from(c.bytes, c.pid), c.want);
  for (int i = 0; i < 100; ++i) {
    auto v = random_counter_start();
    EXPECT_GE(v, 1u);
    EXPECT_LE(v, 0x7FFFFFFFu);
  }
}

TEST(ThreadNames, LongNamesKeepTheirIndexWithinTheOsLimit) {
  EXPECT_EQ(os_thread_name("vantrel-session"), "vantrel-session");
  EXPECT_EQ(os_thread_name("vt-rfb-reader"), "vt-rfb-reader");
  EXPECT_EQ(os_thread_name("vt-rfb-connect-3"), "vt-rfb-connec-3");
  EXPECT_EQ(os_thread_name("vt-rfb-connect-12"), "vt-rfb-conne-12");
  EXPECT_EQ(os_thread_name("vantrel-something-long"), "vantrel-so-long");
  EXPECT_EQ(os_thread_name("vantrelsessionthread"), "vantrelsessiont");
  std::string seen;
  spawn_named("vt-rfb-connect-12", [&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, "vt-rfb-conne-12");
}

// Detached threads started back to back, each ending at once while the next
// starts (a receive thread right after a resolve thread): every body runs, on
// a thread of its own name, and one that throws ends alone.
TEST(ThreadNames, DetachedThreadsStartedBackToBackAllRun) {
  constexpr int kThreads = 300;
  struct Seen {
    std::mutex mutex;
    std::condition_variable done;
    int ran = 0;
    int misnamed = 0;
  };
  auto seen = std::make_shared<Seen>();
  for (int i = 0; i < kThreads; ++i) {
    spawn_detached("vantrel-burst-" + std::to_string(i % 10), [seen, i] {
      const bool named = current_thread_name() == "vantrel-burst-" + std::to_string(i % 10);
      {
        std::lock_guard lock(seen->mutex);
        seen->ran += 1;
        seen->misnamed += named ? 0 : 1;
        seen->done.notify_all();
      }
      if (i == kThreads / 2) throw std::runtime_error("ends its own thread only");
    });
  }
  std::unique_lock lock(seen->mutex);
  EXPECT_TRUE(seen->done.wait_for(lock, 120s, [&] { return seen->ran == kThreads; })) << seen->ran << " ran";
  EXPECT_EQ(seen->misnamed, 0);
}

// What `release_aside` is given is dropped on a thread of the program's own
// name, never the caller's; a large block it holds is moved there, not copied.
TEST(ReleaseAside, DropsOnAReleaseThread) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::thread::id> thread;
    std::string name;
  };
  auto seen = std::make_shared<Seen>();
  struct Witness {
    std::shared_ptr<Seen> seen;
    ~Witness() {
      if (!seen) return;
      std::lock_guard lock(seen->mutex);
      seen->thread = std::this_thread::get_id();
      seen->name = current_thread_name();
      seen->done.notify_all();
    }
  };
  auto big = std::make_shared<Witness>();
  big->seen = seen;
  std::vector<uint8_t> block(1 << 20, 7);
  const uint8_t* block_before = block.data();
  std::atomic<const uint8_t*> block_there{nullptr};
  release_aside([big = std::move(big), block = std::move(block), &block_there]() mutable {
    block_there = block.data();
    big.reset();
  });
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->done.wait_for(lock, 30s, [&] { return seen->thread.has_value(); }));
  EXPECT_NE(*seen->thread, std::this_thread::get_id());
#ifndef _WIN32
  // Under Wine the release thread's name reads back empty (there a thread's
  // name is for the debugger); the thread itself is checked above.
  EXPECT_EQ(seen->name, "vantrel-release");
#endif
  EXPECT_EQ(block_there.load(), block_before);
}

// With no thread to be had, what `release_aside` is given runs at once on the
// calling thread: a session's pixel store is freed all the same. A heap trim,
// which only helps, is left undone then. Neither throws.
TEST(ReleaseAside, WithoutAThreadRunsOnTheCallingThread) {
  set_release_thread_start([](std::string, std::function<void()>) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  struct Restore {
    ~Restore() { set_release_thread_start(nullptr); }
  } restore;
  auto held = std::make_shared<std::vector<uint8_t>>(1 << 20, 7);
  std::weak_ptr<std::vector<uint8_t>> watch = held;
  std::optional<std::thread::id> ran_on;
  EXPECT_NO_THROW(release_aside([held = std::move(held), &ran_on]() mutable {
    ran_on = std::this_thread::get_id();
    held.reset();
  }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(watch.expired());
  EXPECT_NO_THROW(trim_heap_aside());
}

// A session thread's stop callback is removed by that thread while the window's
// thread, closing the session, is running it: the removal waits for the run to
// end. With the MinGW GCC 12 library's own semaphores that wait could miss its
// wake-up and hang for good (closing a VNC session hung); the Windows build
// takes the POSIX semaphores. The callback takes a few microseconds, so most
// rounds meet the wait.
TEST(StopCallback, RemovedWhileAnotherThreadRunsItNeverHangs) {
  constexpr long kRounds = 2000;
  std::optional<std::stop_source> source;
  std::atomic<long> round{0}, registered{0}, removed{0};
  std::thread owner([&] {
    for (long i = 1; i <= kRounds; ++i) {
      while (round.load() != i) std::this_thread::yield();
      {
        std::stop_callback busy(source->get_token(), [i] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 32);
          while (std::chrono::steady_clock::now() < end) {
          }
        });
        registered = i;
        while (!source->stop_requested()) std::this_thread::yield();
      }
      removed = i;
    }
  });
  for (long i = 1; i <= kRounds; ++i) {
    source.emplace();
    round = i;
    while (registered.load() != i) std::this_thread::yield();
    source->request_stop();
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (removed.load() != i) {
      if (std::chrono::steady_clock::now() > limit) {
        // The owner is stuck for good: it can be neither joined nor left behind.
        std::fprintf(stderr, "the stop callback's removal hung in round %ld of %ld\n", i, kRounds);
        std::fflush(nullptr);
        std::_Exit(1);
      }
      std::this_thread::yield();
    }
  }
  owner.join();
}
