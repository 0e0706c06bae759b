#pragma once
// The session clock: inside a host session (and a host probe) every time value
// is the monotonic time since the session started plus one second, so no value
// is ever zero. Timestamps written into Selka messages are this clock in
// nanoseconds, at least 1, saturating at the largest 64-bit value.
#include <chrono>
#include <cstdint>

namespace vt::base {

// A point on a session clock: time since the session started, plus 1 s.
using SessionTime = std::chrono::nanoseconds;

class SessionClock {
 public:
  SessionClock() : start_(std::chrono::steady_clock::now()) {}
  explicit SessionClock(std::chrono::steady_clock::time_point start) : start_(start) {}

  SessionTime now() const { return at(std::chrono::steady_clock::now()); }

  // The session time of a given monotonic instant (instants before the start count as the start).
  SessionTime at(std::chrono::steady_clock::time_point t) const {
    auto since = t - start_;
    if (since < std::chrono::steady_clock::duration::zero()) since = std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<SessionTime>(since) + std::chrono::seconds(1);
  }

  std::chrono::steady_clock::time_point start() const { return start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Seconds since the Unix epoch by the system clock; 0 for a clock set before it.
inline int64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

// A session time as written on the wire: nanoseconds, at least 1, saturating.
constexpr uint64_t wire_nanos(SessionTime t) {
  auto n = t.count();
  if (n <= 0) return 1;
  return static_cast<uint64_t>(n);
}

}  // namespace vt::base
