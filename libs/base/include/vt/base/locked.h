#pragma once
// Lock-protected shared state that remembers when a thread failed while
// holding it ("poisoned").
//
// A `Locked<T>` guard that is destroyed while an exception unwinds through its
// holder marks the lock poisoned. Later holders still get the data (it stays
// usable) and can ask `poisoned()` to decide, as each caller's contract says,
// whether to skip a write or read the state as empty. `clear_poison()` lifts
// the mark.
//
// The lock is a std::mutex unless another is named: state that one thread
// releases and takes again in a loop while others must still get in soon
// uses `FairMutex` (fair_mutex.h), whose waiters go before whoever asks
// after them.
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>

namespace vt::base {

template <typename T, typename Mutex = std::mutex>
class Locked {
 public:
  template <typename Self>
  class Guard {
   public:
    Guard(Self& owner) : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
    }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return owner_->poisoned_.load(); }
    auto& operator*() const { return owner_->value_; }
    auto* operator->() const { return &owner_->value_; }
    auto& get() const { return owner_->value_; }

   private:
    Self* owner_;
    std::unique_lock<Mutex> lock_;
    int uncaught_;
  };

  Locked() = default;
  template <typename... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Locked(T value) : value_(std::move(value)) {}

  Guard<Locked> lock() { return Guard<Locked>(*this); }
  Guard<const Locked> lock() const { return Guard<const Locked>(*this); }

  bool is_poisoned() const { return poisoned_.load(); }
  // Marks the lock as if its holder had failed (used by tests and by thread
  // boundaries that caught a failure another way).
  void poison() { poisoned_.store(true); }
  void clear_poison() { poisoned_.store(false); }

  // The threads waiting for the lock now, for a lock that counts them
  // (`FairMutex`): for tests and measurements.
  std::size_t waiting() const
    requires requires(const Mutex& m) { m.waiting(); }
  {
    return mutex_.waiting();
  }

 private:
  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vt::base
