/*
 * Runs posted jobs one at a time, in posting order, on a single background thread that the first
 * post starts. The thread and the owner share State through a shared_ptr, so the queue stays alive
 * after the FileWriter is destroyed. The destructor only sets closing, and the thread finishes
 * every queued job before it exits.
 */
#include "vt/client/file_writer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "vt/base/log.h"
#include "vt/base/thread.h"

namespace vt::client {

struct FileWriter::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool closing = false;  // the owner let go: end once the queue is empty
};

namespace {

void run_jobs(const std::shared_ptr<FileWriter::State>& state) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return !state->jobs.empty() || state->closing; });
      // This is reached with an empty queue only when closing is set, so leftover jobs are always
      // run before the thread ends.
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      base::log_error("file writer job failed: {}", e.what());
    }
  }
}

}  // namespace

FileWriter::FileWriter() : state_(std::make_shared<State>()) {}

FileWriter::~FileWriter() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
}

void FileWriter::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) {
      try {
        base::spawn_detached("vantrel-writer", [state = state_] { run_jobs(state); });
        state_->started = true;
      } catch (const std::exception&) {
        // No thread: the work is done on the caller's thread rather than lost.
      }
    }
    if (state_->started) {
      state_->jobs.push_back(std::move(job));
      state_->wake.notify_one();
      return;
    }
  }
  job();
}

}  // namespace vt::client
