#pragma once
// At most one wake-up of the window waits at any time.
//
// Any thread may ask the window for a new frame (a session that received a
// picture, a Bell, a clipboard text, ...). The first request posts a wake-up;
// requests made while it still waits fold into it, so that a server flooding
// messages never fills the window's event queue (which would also drop the
// user's own input). The window's thread calls `taken` when it takes the
// wake-up, before the frame reads what it shows, so a request made after that
// posts the next one and nothing is missed.
#include <atomic>
#include <cstdint>

namespace vt::app {

class RepaintLatch {
 public:
  struct Counts {
    uint64_t requests = 0;
    uint64_t posts = 0;     // wake-ups posted
    uint64_t failures = 0;  // posts the event queue refused
  };

  // `post` posts the wake-up and says whether it went out; it is called only
  // when no wake-up waits.
  template <typename Post>
  void request(Post&& post) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    posts_.fetch_add(1, std::memory_order_relaxed);
    if (!post()) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      pending_.store(false, std::memory_order_release);  // the next request tries again
    }
  }
  void taken() { pending_.store(false, std::memory_order_release); }
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  Counts counts() const {
    return {requests_.load(std::memory_order_relaxed), posts_.load(std::memory_order_relaxed),
            failures_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace vt::app
