// What a VNC session costs and how fast it lets go, against a server in a
// process of its own (vt-fake-vnc, Xvnc, ...) on loopback:
//
//   vnc_session_bench idle PORT [--settle=S] [--seconds=S]
//     An idle session (the server sends nothing after the first picture):
//     after `settle` seconds (10) the wake-ups of every thread of this process
//     (context switches it asked for, from /proc) and its CPU time over
//     `seconds` (30). Attach `strace -c -f -p PID` to the printed PID during
//     the stretch for the system calls.
//   vnc_session_bench close PORT [--runs=N] [--busy-ms=MS]
//     Opens a session, lets it run `busy-ms` (500) after the first event and
//     times `VncSession::close`; N runs (10), min / median / max. Against
//     `vt-fake-vnc --size 16384x4096 --hostile-zrle` or `--bell-flood`.
//   vnc_session_bench rss PORT [--seconds=S]
//     Resident memory of this process each second for S seconds (15) of a
//     session that nobody takes events from: against `--bell-flood` and
//     against a quiet server for comparison.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vt/rfb/vnc_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vt::rfb::RfbEvent;

double option(int argc, char** argv, const std::string& name, double fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with(prefix)) return std::stod(a.substr(prefix.size()));
  }
  return fallback;
}

vt::rfb::VncSession open_session(uint16_t port) {
  vt::rfb::VncParams p{{vt::rfb::HostPort{"127.0.0.1", port}}, {0}, "", ""};
  return vt::rfb::spawn_vnc_session(std::move(p), nullptr);
}

bool wait_connected(vt::rfb::VncSession& s) {
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    auto e = s.events.recv_timeout(100ms);
    if (e && e->is<RfbEvent::Connected>()) return true;
    if (e && (e->is<RfbEvent::Disconnected>() || e->is<RfbEvent::NeedsCredentials>())) return false;
  }
  return false;
}

long voluntary_switches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

int idle(uint16_t port, double settle, double seconds) {
  auto s = open_session(port);
  if (!wait_connected(s)) return 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  while (s.events.try_recv()) {
  }
  std::printf("settled; pid %d, measuring %.0f s\n", static_cast<int>(getpid()), seconds);
  std::fflush(stdout);
  const long w0 = voluntary_switches();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // this thread: one wake-up at the end
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const long wakeups = voluntary_switches() - w0 - 1;
  const double cpu = cpu_seconds() - c0;
  std::printf("idle session: %.1f s, wake-ups %ld (%.2f/s), CPU %.4f s = %.4f %% of a core, events waiting %zu\n",
              wall, wakeups, double(wakeups) / wall, cpu, 100.0 * cpu / wall, s.events.pending());
  return 0;
}

void summary(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: min %.1f ms, median %.1f ms, max %.1f ms over %zu runs\n", what, ms.front(), ms[ms.size() / 2],
              ms.back(), ms.size());
}

// `close` alone, and the whole release (close, then the framebuffer and
// everything else the session held, as when the window drops it).
int close_times(uint16_t port, int runs, int busy_ms) {
  std::vector<double> closing, releasing;
  for (int i = 0; i < runs; ++i) {
    std::optional<vt::rfb::VncSession> s = open_session(port);
    if (!wait_connected(*s)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
    const auto t0 = Clock::now();
    s->close();
    const auto t1 = Clock::now();
    s.reset();
    const auto t2 = Clock::now();
    closing.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    releasing.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    std::printf("run %d: close %.1f ms, with the release %.1f ms\n", i + 1, closing.back(), releasing.back());
  }
  summary("close", closing);
  summary("close and release", releasing);
  return 0;
}

int rss(uint16_t port, int seconds) {
  const long before = rss_kib();
  auto s = open_session(port);
  if (!wait_connected(s)) return 1;
  const auto folded0 = s.events.queue()->folded();
  long most = 0;
  for (int i = 1; i <= seconds; ++i) {
    std::this_thread::sleep_for(1s);
    most = std::max(most, rss_kib());
    std::printf("%2d s: RSS %ld KiB, events waiting %zu, folded %llu\n", i, rss_kib(), s.events.pending(),
                static_cast<unsigned long long>(s.events.queue()->folded() - folded0));
    std::fflush(stdout);
  }
  std::printf("RSS before %ld KiB, most %ld KiB\n", before, most);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vnc_session_bench idle|close|rss PORT [options]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  if (mode == "idle") return idle(port, option(argc, argv, "settle", 10), option(argc, argv, "seconds", 30));
  if (mode == "close") {
    return close_times(port, static_cast<int>(option(argc, argv, "runs", 10)),
                       static_cast<int>(option(argc, argv, "busy-ms", 500)));
  }
  if (mode == "rss") return rss(port, static_cast<int>(option(argc, argv, "seconds", 15)));
  return 2;
}
