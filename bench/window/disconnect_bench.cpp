// Disconnect from a huge VNC screen in the real window, on software OpenGL:
// what the click costs the window, and whether the memory comes back.
//
// The App runs in a full HD window on a private Xvfb display (Mesa's
// llvmpipe) under a window manager (openbox, when installed), with the
// program's own frame loop; the server is vt-fake-vnc in a process of its
// own, the hostile 16384 x 4096 ZRLE server (every update one full-screen
// rectangle, at --rate-mbit=N, 8 by default). For each of --clicks=N
// sessions (10 by default): the session is opened from the library, runs
// until its picture is shown and then --run-seconds=N more (3 by default),
// and the toolbar's "Disconnect" is clicked (a real press and release through
// SDL's queue, at the place the last frame showed it). Reported per click:
//
//   library     from the frame that takes the release until the end of the
//               first frame that draws the library (built, drawn, swapped,
//               glFinish);
//   frames      those frames, the longest of them, and the window thread's
//               CPU time in them;
//   black       those frames presented before the library whose picture
//               area is black (should be 0: the picture stays until the
//               library is drawn). Part of each presented frame's middle
//               column is read back from the window on the X server (after
//               the frame's times are taken; the library time leaves that
//               reading out), and the frame counts when it is black on a
//               row that showed the picture before the click;
//   freed here  large pixel stores (a framebuffer of 64 MiB or more) freed
//               on the window's thread in those frames (should be 0), and
//               elsewhere by the time the memory is measured;
//   RSS         the process's resident size --settle-seconds=N (2 by
//               default) after the click, against its size in the library
//               before the first session.
//
//   vt_bench_disconnect [--clicks=N] [--rate-mbit=N] [--run-seconds=N]
//   [--settle-seconds=N]
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/window.h"
#include "fake_vnc_process.h"
#include "window_bench.h"
#include "render/screen_renderer.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/rfb/framebuffer.h"

// Last, so that Xlib's macros (None, Bool, Status) reach none of the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using vt::bench::rss_mb;
using vt::bench::runqueue_wait_ms;
using vt::bench::thread_cpu_ms;
using vt::bench::WindowManager;

using vt::gui_testing::AppDriver;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Large pixel stores freed, by where.
std::thread::id window_thread;
std::atomic<int> freed_here{0};
std::atomic<int> freed_elsewhere{0};
void count_free(std::size_t) { (std::this_thread::get_id() == window_thread ? freed_here : freed_elsewhere)++; }

struct Click {
  double library_ms = -1;  // release taken .. first library frame done
  int frames = 0;
  double longest_frame_ms = 0;
  double cpu_ms = 0;     // the window thread's, in those frames
  double queued_ms = 0;  // the window thread's wait for a core in them (the machine's load)
  double click_frame_ms = 0, click_frame_cpu_ms = 0;  // the frame that took the click
  std::string each;                                   // each frame: wall / CPU / waiting for a core, ms
  int freed_here = 0;
  int freed_elsewhere = 0;
  int presented = 0;  // frames before the library that were presented
  int black = 0;      // those whose picture area was black
  double rss_after = 0;
  uint64_t updates = 0;  // the session's, before the click
  bool screen_released = false;
};

// The program's own frame loop (run_frame_loop, with its frame pacing and
// its waits for events) until `done` or `limit`, each frame observed. An idle
// window waits for events, so at the limit a thread wakes it as any repaint
// from elsewhere does (`at_limit` runs first, on that thread).
struct Loop {
  vt::app::WindowShell& shell;
  vt::app::App& app;

  void run(std::chrono::milliseconds limit, const std::function<bool()>& done,
           const vt::app::FrameObserver& observer = {}, const std::function<void()>& at_limit = {}) {
    const auto end = Clock::now() + limit;
    std::mutex m;
    std::condition_variable_any cv;
    std::jthread alarm([&, end, hook = shell.repaint_hook()](std::stop_token stop) {
      std::unique_lock lock(m);
      if (cv.wait_until(lock, stop, end, [] { return false; }) || stop.stop_requested()) return;
      if (at_limit) at_limit();
      (*hook)();
    });
    vt::app::run_frame_loop(shell, app, [&] { return !done() && Clock::now() < end; }, observer);
  }
  void run_for(std::chrono::milliseconds d, const std::function<void()>& at_end = {}) {
    run(d, [] { return false; }, {}, at_end);
  }
  bool run_until(std::chrono::milliseconds d, const std::function<bool()>& done) {
    run(d, done);
    return done();
  }
  // Exactly `n` frames, however soon the window would otherwise wait.
  void frames(int n) {
    int made = 0;
    vt::app::FrameObserver counting;
    counting.ends = [&] {
      if (++made < n) (*shell.repaint_hook())();
    };
    run(std::chrono::seconds(10), [&] { return made >= n; }, counting);
  }
};

// The picture on screen down the window's middle column, through the middle
// half of its rows (the picture area of a session view, whatever the
// picture's shape): for each row, whether it is black (the view's background
// or the clear colour, (8, 8, 8) at most). Read from the window on SDL's own
// X connection, the one the swaps went out on: what the last swap presented.
// None when it can't be read.
std::optional<std::vector<bool>> presented_black_rows(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  if (w < 1 || h < 2) return std::nullopt;
  XImage* image = XGetImage(info.info.x11.display, info.info.x11.window, w / 2, h / 4, 1,
                            static_cast<unsigned>(h / 2), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::vector<bool> black(static_cast<std::size_t>(h / 2));
  for (int y = 0; y < h / 2; ++y) {
    const unsigned long p = XGetPixel(image, 0, y);
    black[static_cast<std::size_t>(y)] = std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) <= 8;
  }
  XDestroyImage(image);
  return black;
}

// The rows that showed the picture before the click (a session's picture may
// not be whole yet: tiles are made a few a frame).
std::vector<std::size_t> picture_rows(const std::optional<std::vector<bool>>& black) {
  std::vector<std::size_t> rows;
  for (std::size_t y = 0; black && y < black->size(); ++y) {
    if (!(*black)[y]) rows.push_back(y);
  }
  return rows;
}

// Whether the window shows black on any of `rows` (or can't be read).
bool black_where(SDL_Window* window, const std::vector<std::size_t>& rows) {
  const auto now = presented_black_rows(window);
  return !now || std::ranges::any_of(rows, [&](std::size_t y) { return y >= now->size() || (*now)[y]; });
}

}  // namespace

int main(int argc, char** argv) {
  int clicks = 10;
  double rate = 8, run_seconds = 3, settle_seconds = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--clicks=")) clicks = std::stoi(a.substr(9));
    if (a.starts_with("--rate-mbit=")) rate = std::stod(a.substr(12));
    if (a.starts_with("--run-seconds=")) run_seconds = std::stod(a.substr(14));
    if (a.starts_with("--settle-seconds=")) settle_seconds = std::stod(a.substr(17));
  }
  const auto run_time = std::chrono::milliseconds(static_cast<int64_t>(run_seconds * 1000));
  const auto settle_time = std::chrono::milliseconds(static_cast<int64_t>(settle_seconds * 1000));

  vt::bench::FakeVncProcess server({"--size", "16384x4096", "--hostile-zrle", "--rate-mbit", fmt::format("{}", rate)});
  if (server.port == 0) {
    std::fprintf(stderr, "vt-fake-vnc did not start\n");
    return 1;
  }
  AppDriver d(vt::app::Options{}, {1920, 1080, 1.0f, true});
  WindowManager wm;
  auto& app = d.app();
  Loop loop{d.shell(), app};
  window_thread = std::this_thread::get_id();
  vt::rfb::watch_pixel_stores_freed(count_free);

  vt::app::Options target;
  target.vnc = fmt::format("127.0.0.1:{}", server.port);
  const auto computer = vt::app::startup_connection(target, vt::store::Library{})->computer;

  loop.run_for(std::chrono::milliseconds(2000));  // the library, settled
  const double rss_before = rss_mb();
  std::printf(
      "Disconnect from a 16384 x 4096 hostile ZRLE server (%.0f "
      "Mbit/s) in a 1920 x 1080 window%s\n",
      rate, wm.pid > 0 ? " (openbox)" : " (no window manager)");
  std::printf("  RSS in the library before the first session: %.0f MB\n", rss_before);

  std::vector<Click> results;
  for (int i = 0; i < clicks; ++i) {
    Click c;
    app.sessions->connect_computer(computer);
    const auto& r = *app.vnc_renderer;
    const bool shown = loop.run_until(std::chrono::seconds(60), [&] {
      auto* v = app.sessions->vnc();
      return v != nullptr && v->connected && r.tiles_allocated() > 0;
    });
    if (!shown) {
      std::printf("  session %d: no picture within 60 s\n", i + 1);
      break;
    }
    loop.run_for(run_time);
    double peak = rss_mb();
    if (auto* v = app.sessions->vnc(); v != nullptr && v->session) c.updates = v->session->shared->lock()->updates;
    // Where the last frame showed "Disconnect" (a driver frame: recorder
    // on), and where the window shows the picture then.
    d.frame();
    const std::vector<std::size_t> rows = picture_rows(presented_black_rows(d.shell().window()));
    if (rows.empty()) {
      std::printf("  session %d: the picture is not seen in the middle of the window\n", i + 1);
      break;
    }
    const auto button = d.find("Disconnect");
    if (!button) {
      std::printf("  session %d: no Disconnect button\n", i + 1);
      break;
    }
    const ImVec2 at = button->centre();
    d.move_to(at);
    d.press(at);
    loop.frames(2);
    const int here0 = freed_here, elsewhere0 = freed_elsewhere;
    const uint64_t released0 = r.counters().screens_released;
    d.release(at);
    const auto t0 = Clock::now();
    // From the frame that takes the release to the end of the first frame
    // that draws the library (its GL work finished).
    bool library = false, drawn = false;
    Clock::time_point f0;
    double cpu0 = 0, queued0 = 0, sampling_ms = 0;
    uint64_t rendered0 = 0;
    vt::app::FrameObserver observer;
    observer.begins = [&] {
      library = app.sessions->vnc() == nullptr;
      rendered0 = d.shell().frames_rendered();
      f0 = Clock::now();
      cpu0 = thread_cpu_ms();
      queued0 = runqueue_wait_ms();
    };
    observer.ends = [&] {
      glFinish();
      const double ms = Ms(Clock::now() - f0).count(), cpu = thread_cpu_ms() - cpu0;
      c.cpu_ms += cpu;
      c.queued_ms += runqueue_wait_ms() - queued0;
      c.each += fmt::format(" {:.1f}/{:.1f}/{:.1f}", ms, cpu, runqueue_wait_ms() - queued0);
      if (c.frames == 0) {
        c.click_frame_ms = ms;
        c.click_frame_cpu_ms = cpu;
      }
      ++c.frames;
      c.longest_frame_ms = std::max(c.longest_frame_ms, ms);
      if (library) drawn = true;
      if (!library && d.shell().frames_rendered() != rendered0) {
        const auto s0 = Clock::now();
        ++c.presented;
        if (black_where(d.shell().window(), rows)) ++c.black;
        sampling_ms += Ms(Clock::now() - s0).count();
      }
    };
    loop.run(std::chrono::seconds(10), [&] { return drawn; }, observer);
    c.library_ms = Ms(Clock::now() - t0).count() - sampling_ms;
    c.freed_here = freed_here - here0;
    // The window as the program leaves it (idle unless something wakes it);
    // measured when the settling time is up.
    loop.run_for(settle_time, [&] {
      c.freed_elsewhere = freed_elsewhere - elsewhere0;
      c.rss_after = rss_mb();
    });
    c.screen_released = r.counters().screens_released > released0;
    std::printf(
        "  click %2d: library %6.1f ms (%d frames, longest %.1f ms; window thread CPU %.1f ms, waiting for a core "
        "%.1f ms; the click's frame %.1f ms, CPU %.1f ms), black before the library %d of %d presented, pixel "
        "stores freed on the window thread %d, elsewhere %d, tiles given back %s; RSS %.0f MB in the session, "
        "%.0f MB after (%+.1f %%), %llu updates\n",
        i + 1, c.library_ms, c.frames, c.longest_frame_ms, c.cpu_ms, c.queued_ms, c.click_frame_ms,
        c.click_frame_cpu_ms, c.black, c.presented, c.freed_here, c.freed_elsewhere,
        c.screen_released ? "yes" : "no", peak, c.rss_after, (c.rss_after / rss_before - 1) * 100,
        static_cast<unsigned long long>(c.updates));
    std::printf("            frames (wall/CPU/waiting for a core, ms):%s\n", c.each.c_str());
    std::fflush(stdout);
    results.push_back(c);
  }
  vt::rfb::watch_pixel_stores_freed(nullptr);
  if (results.empty()) return 1;
  std::vector<double> ms;
  for (const auto& c : results) ms.push_back(c.library_ms);
  std::sort(ms.begin(), ms.end());
  const auto under = std::count_if(ms.begin(), ms.end(), [](double v) { return v < 100; });
  const auto here = std::count_if(results.begin(), results.end(), [](const Click& c) { return c.freed_here > 0; });
  const auto far =
      std::count_if(results.begin(), results.end(), [&](const Click& c) { return c.rss_after > rss_before * 1.1; });
  int black = 0, presented = 0;
  for (const auto& c : results) {
    black += c.black;
    presented += c.presented;
  }
  const auto with_black = std::count_if(results.begin(), results.end(), [](const Click& c) { return c.black > 0; });
  std::printf(
      "  Disconnect -> library: median %.1f ms, worst %.1f ms, under "
      "100 ms in %zd of %zu\n",
      ms[ms.size() / 2], ms.back(), under, ms.size());
  std::printf(
      "  black frames between the click and the library: %d of %d presented, in %zd of %zu clicks\n", black,
      presented, with_black, results.size());
  std::printf(
      "  clicks that freed a framebuffer on the window thread: %zd; "
      "RSS more than 10 %% above before: %zd\n",
      here, far);
  return 0;
}
