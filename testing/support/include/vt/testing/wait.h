#pragma once
// Waiting in tests for a condition that another thread or process makes true.
#include <chrono>
#include <thread>

namespace vt::testing {

// Polls `done` until it holds (true) or `limit` has passed (false). The limit
// is generous: the wait ends as soon as the condition holds.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vt::testing
