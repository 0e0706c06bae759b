#pragma once
// What every session window keeps for its view between frames, whatever the
// protocol.
#include <chrono>
#include <string>

namespace vt::app {

using Clock = std::chrono::steady_clock;

// A message over the picture, shown for a while from `since`.
struct Banner {
  std::string text;
  Clock::time_point since;
};

}  // namespace vt::app
