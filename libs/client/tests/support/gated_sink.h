#pragma once
// Received-file sinks for tests: the disk sink behind a gate that holds every
// write and the finish until it opens (a disk that does not answer), failing
// on request.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "vt/client/receive_store.h"

namespace vt::test {

struct Gate {
  // Holds the caller until the gate opens.
  void wait();
  void release();
  // Whether a call is held now, waited for up to `limit`.
  bool held_within(std::chrono::seconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Disk sinks whose writes and finish pass `gate` first (none: no gate).
client::FileSinkFactory gated_sinks(std::shared_ptr<Gate> gate, bool fail_write = false, bool fail_finish = false);

}  // namespace vt::test
