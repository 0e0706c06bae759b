#pragma once
// A mutex that lets a waiting thread in before anyone who asks after it.
//
// std::mutex is not fair: a thread that releases it and takes it again at
// once (a decoder working through a feed one step at a time) nearly always
// gets it back before a waiter that the release woke has run, so the waiter
// can wait for the whole feed. `FairMutex` keeps the cheap path while nobody
// waits (a look at the waiter count, then the mutex's own try), but once a
// thread waits, every thread that asks after it, the releasing one included,
// lines up behind it. A waiter therefore gets the lock once the holder's
// current turn is over; at most one more turn can go before it, taken by a
// thread that asked just as the waiter arrived. Waiters are let in in the
// order they asked.
//
// Built from std::mutex and std::condition_variable only (atomic waits can
// miss wake-ups under MinGW). Not recursive. Meets BasicLockable, for
// std::unique_lock and std::lock_guard.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vt::base {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    if (waiting_.load() == 0 && mutex_.try_lock()) return;
    lock_in_line();
  }
  void unlock() { mutex_.unlock(); }

  // The threads waiting for the lock now (for tests and measurements).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  // Waits for this thread's turn in the line, then for the holder.
  void lock_in_line();

  std::mutex mutex_;  // the lock itself
  std::mutex line_mutex_;
  std::condition_variable line_;
  std::atomic<std::size_t> waiting_{0};  // in line or first in it; changed under line_mutex_
  uint64_t next_ = 0;                    // the number the next waiter draws; under line_mutex_
  uint64_t serving_ = 0;                 // the number of the waiter first in line; under line_mutex_
};

}  // namespace vt::base
