// Session clock, counter starts and thread names.
#include <gtest/gtest.h>

#include "vt/base/clock.h"
#include "vt/base/random.h"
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
