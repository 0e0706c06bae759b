// What a window left open costs: frames rendered and CPU time of the whole
// process (every thread: the window, the clipboard, discovery, the session)
// over a stretch of doing nothing, for the library window and for a VNC
// session whose server sends no updates (vt-fake-vnc in a process of its
// own, so its thread is not counted). The window is the real App in a
// 1280 x 800 window on a private Xvfb, run by the program's own frame loop.
//
//   vt_bench_idle_window [--seconds=N] [--legacy]
//
// --seconds: the idle stretch (60 by default; CI takes a shorter one).
// --settle: seconds of the loop before the stretch, so that start-up work
// (discovery's first look around, probes) is not counted (10 by default).
// --legacy: the loop as it was before idle frames were skipped: a frame every
// 500 ms at the latest, each one rendered and presented.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/window.h"
#include "fake_vnc_process.h"
#include "vt/gui_testing/frame_driver.h"

namespace {

using vt::gui_testing::AppDriver;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of each thread of this process in microseconds, by thread id,
// with its name (the scheduler's own count, to the nanosecond).
std::map<std::string, std::pair<std::string, long>> thread_ticks() {
  std::map<std::string, std::pair<std::string, long>> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), sched(task.path() / "schedstat");
    std::string name;
    long long ns = 0;
    std::getline(comm, name);
    sched >> ns;
    out[task.path().filename().string()] = {name, static_cast<long>(ns / 1000)};
  }
  return out;
}

struct Figures {
  uint64_t built = 0, rendered = 0;
  double cpu = 0, wall = 0;
  std::string busiest;  // the threads that used CPU in the stretch
};

// The idle stretch: the program's loop (or the old one) for `seconds`.
Figures idle(AppDriver& d, double seconds, bool legacy) {
  auto& shell = d.shell();
  auto& app = d.app();
  const uint64_t built0 = shell.frames_rendered() + shell.frames_unchanged();
  const uint64_t rendered0 = shell.frames_rendered();
  const auto ticks0 = thread_ticks();
  const double cpu0 = process_cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The loop may sleep until an event: one wakes it at the end.
  std::jthread alarm([end, repaint = shell.repaint_hook()](std::stop_token stop) {
    while (!stop.stop_requested() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*repaint)();
  });
  if (legacy) {
    while (Clock::now() < end) {
      shell.pump_events(500);
      shell.begin_frame();
      app.update();
      shell.redraw_next();
      shell.end_frame();
    }
  } else {
    vt::app::run_frame_loop(shell, app, [end] { return Clock::now() < end; });
  }
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = process_cpu_seconds() - cpu0;
  f.built = shell.frames_rendered() + shell.frames_unchanged() - built0;
  f.rendered = shell.frames_rendered() - rendered0;
  const auto ticks1 = thread_ticks();
  for (const auto& [tid, t] : ticks1) {
    const auto was = ticks0.find(tid);
    const long used = t.second - (was == ticks0.end() ? 0 : was->second.second);
    if (used >= 1000) f.busiest += fmt::format(" {}:{}", t.first, used / 1000);
  }
  for (const auto& [tid, t] : ticks0) {
    if (!ticks1.contains(tid)) f.busiest += fmt::format(" {}:ended", t.first);
  }
  return f;
}

void report(const char* what, const Figures& f) {
  std::printf("%-28s %6.1f s  frames built %5llu  rendered %5llu  CPU %7.3f s = %6.3f %% of a core\n", what, f.wall,
              static_cast<unsigned long long>(f.built), static_cast<unsigned long long>(f.rendered), f.cpu,
              100.0 * f.cpu / f.wall);
  std::printf("  threads that ran (ms):%s\n", f.busiest.empty() ? " none" : f.busiest.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  bool legacy = false;
  double settle = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::stod(a.substr(10));
    if (a == "--legacy") legacy = true;
    if (a.starts_with("--settle=")) settle = std::stod(a.substr(9));
  }
  std::printf("idle window, %s loop, %.0f s each\n", legacy ? "old" : "current", seconds);
  {
    vt::app::Options o;
    o.ephemeral = true;
    AppDriver d(o);
    auto& computers = d.app().library_view.library.computers;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 12; ++i) {
      auto c = vt::store::new_computer(fmt::format("Computer {:02}", i), fmt::format("10.0.0.{}", i + 1));
      c.last_connected = now - 7200 - 600 * i;  // "2 h ago" and so on
      computers.push_back(std::move(c));
    }
    d.frame(5);
    (void)idle(d, settle, legacy);
    report("library window", idle(d, seconds, legacy));
  }
  {
    vt::bench::FakeVncProcess server({"--size", "1280x756", "--test-pattern"});
    if (server.port == 0) {
      std::fprintf(stderr, "vt-fake-vnc did not start\n");
      return 1;
    }
    vt::app::Options o;
    o.vnc = fmt::format("127.0.0.1:{}", server.port);
    AppDriver d(o);
    // Connected and the picture shown, then the settling frames.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < limit) {
      d.shell().pump_events(10);
      d.frame();
      auto* w = d.app().sessions ? d.app().sessions->vnc() : nullptr;
      if (w && w->connected && w->session && w->session->shared->lock()->updates > 0) break;
    }
    d.frame(5);
    (void)idle(d, settle, legacy);
    report("VNC session, no updates", idle(d, seconds, legacy));
  }
  return 0;
}
