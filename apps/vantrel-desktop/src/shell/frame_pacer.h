#pragma once
// At most one frame per refresh of the display. Wake-ups (a picture, a Bell,
// a clipboard text, the pointer's motion) may come far faster than the screen
// can show them; a frame built before the display could show the last one is
// work nobody sees. The loop asks how long to wait before it builds the next
// frame, and events that arrive meanwhile are taken into that frame. Time
// comes from the caller, so tests run it on a simulated clock.
#include <chrono>
#include <optional>

namespace vt::app {

// The time between two refreshes of a display that refreshes `hz` times a
// second; that of 60 Hz when the rate is unknown (0) or not believable.
constexpr std::chrono::nanoseconds refresh_interval(int hz) {
  constexpr int kFallbackHz = 60;
  if (hz < 20 || hz > 1000) hz = kFallbackHz;
  return std::chrono::nanoseconds(1'000'000'000 / hz);
}

class FramePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit FramePacer(std::chrono::nanoseconds interval) : interval_(interval) {}
  void set_interval(std::chrono::nanoseconds interval) { interval_ = interval; }
  std::chrono::nanoseconds interval() const { return interval_; }

  // How long the next frame has to wait at `now`: none until one refresh
  // interval has passed since the last frame began.
  std::chrono::nanoseconds wait(TimePoint now) const {
    if (!last_) return {};
    const TimePoint due = *last_ + interval_;
    return due > now ? due - now : std::chrono::nanoseconds{};
  }
  // A frame begins at `now`.
  void started(TimePoint now) { last_ = now; }

 private:
  std::chrono::nanoseconds interval_;
  std::optional<TimePoint> last_;
};

}  // namespace vt::app
