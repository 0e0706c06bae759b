// A test that hangs says where: when one test case has run for
// VT_TEST_HANG_SECONDS (600 unless set; 0 turns the watch off), the program
// prints the case's name and every thread's stack (by gdb, when installed)
// and aborts, long before CTest's own time-out would kill it without a word.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class HangWatch : public ::testing::EmptyTestEventListener {
 public:
  explicit HangWatch(std::chrono::seconds limit)
      : limit_(limit), thread_([this](std::stop_token stop) { watch(stop); }) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    started_.reset();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (started_ && Clock::now() - *started_ >= limit_) report(lock);
    }
  }

  [[noreturn]] void report(std::unique_lock<std::mutex>& lock) {
    std::fprintf(stderr, "\n%s has run for %lld s: it hangs. The threads' stacks:\n", name_.c_str(),
                 static_cast<long long>(limit_.count()));
    lock.unlock();
    std::fflush(stderr);
#ifdef _WIN32
    std::fprintf(stderr, "(no stacks on Windows)\n");
#else
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    const std::string command = "gdb -p " + std::to_string(::getpid()) +
                                " -batch -nx -ex 'thread apply all bt' 1>&2 2>/dev/null </dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(gdb could not read them)\n");  // NOLINT(cert-env33-c)
#endif
    std::fflush(stderr);
    std::abort();
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<Clock::time_point> started_;
  std::string name_;
  std::jthread thread_;  // last: started once the rest is built
};

std::chrono::seconds hang_limit() {
  const char* text = std::getenv("VT_TEST_HANG_SECONDS");
  return std::chrono::seconds(text != nullptr ? std::strtol(text, nullptr, 10) : 600);
}

// Registered as the program starts; GoogleTest owns and deletes the listener.
const bool registered = [] {
  const auto limit = hang_limit();
  if (limit.count() > 0) ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(limit));
  return true;
}();

}  // namespace
