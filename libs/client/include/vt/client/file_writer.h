#pragma once
// `FileWriter`: the disk work of a host session, away from its session thread.
//
// Jobs run one at a time, in the order posted, on one "vantrel-writer"
// thread, started at the first post. Received file chunks, the final fsync
// and move of a received file, and the trust store's saves go through it, so
// a slow disk delays nothing on the session thread (video assembly, input,
// the protocol's timers). Shared by reference count between the session and
// its connections' stores; when the last holder lets go, the thread finishes
// what was posted and ends by itself (nobody waits for it).
#include <functional>
#include <memory>

namespace vt::client {

class FileWriter {
 public:
  FileWriter();
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues `job`. When no thread can be started, the job runs here and now.
  void post(std::function<void()> job);

  struct State;  // the queue, shared with the thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vt::client
