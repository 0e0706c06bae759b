#include "vt/base/fair_mutex.h"

namespace vt::base {

void FairMutex::lock_in_line() {
  std::unique_lock line(line_mutex_);
  const uint64_t mine = next_++;
  // Counted from here on, the fast path is closed to everyone who asks later.
  waiting_.fetch_add(1);
  line_.wait(line, [&] { return serving_ == mine; });
  line.unlock();
  // First in line: only the holder (and a thread that looked at the count
  // before it rose) can be before this one.
  mutex_.lock();
  line.lock();
  ++serving_;
  waiting_.fetch_sub(1);
  line.unlock();
  line_.notify_all();
}

}  // namespace vt::base
