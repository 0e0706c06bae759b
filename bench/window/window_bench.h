#pragma once
// What the window benches measure besides frames: the calling thread's CPU
// time and its wait for a core, the process's resident size, and a window
// manager on the bench's display (the window as a desktop user has it).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace vt::bench {

inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// The calling thread's time waiting for a core (runnable, not running), from
// the scheduler's statistics: on a loaded machine wall time counts it too.
inline double runqueue_wait_ms() {
  std::ifstream stat("/proc/thread-self/schedstat");
  uint64_t on_cpu = 0, waiting = 0;
  stat >> on_cpu >> waiting;
  return static_cast<double>(waiting) / 1e6;
}

inline double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// openbox on the window's display (DISPLAY as the bench's driver set it), for
// as long as this lives.
struct WindowManager {
  pid_t pid = -1;
  WindowManager() {
    std::string program = "openbox", flag = "--sm-disable";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (posix_spawnp(&pid, "openbox", nullptr, nullptr, argv, environ) != 0) pid = -1;
    if (pid > 0) std::this_thread::sleep_for(std::chrono::seconds(1));  // takes the screen
  }
  ~WindowManager() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
};

}  // namespace vt::bench
