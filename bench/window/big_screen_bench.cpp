// A huge VNC screen in the real window, on software OpenGL: the window's own
// work a frame (building, drawing with the screen's texture uploads, the
// swap, and glFinish so that the GL work is inside the timing) from the
// connection on, for --seconds=N (20 by default). The App runs in a full HD
// window under openbox on a private Xvfb display (Mesa's llvmpipe: texture writes are CPU
// copies) with the program's own frame loop (run_frame_loop); the server is
// vt-fake-vnc in a process of its own:
//
//   hostile   16384 x 4096, every update one full-screen ZRLE rectangle of
//             raw tiles that compresses about 1000:1, at --rate-mbit=N
//             (8 by default): some 270 MB of pixels to decode and show per
//             update, without end; with --bells it also rings the bell as
//             fast as it can;
//   pattern   4096 x 2160, the test pattern once (the picture of a 4K desktop).
//
// While the loop runs, the pointer moves over the toolbar as a user's hand
// does (a motion event every 8 ms, to and fro along the row of controls;
// --no-hover: the pointer stays out of the window).
//
// Reported per server: the frame that first uploads pixels (the first
// picture's frame: it sets up the screen), then every later frame's own work
// (median, 90th and 99th percentile, worst, and how many took over 50 ms),
// how long until the first whole picture was in the textures, frames built a
// second, and the tiles made. The window thread's own CPU time a frame is
// given too (on a loaded machine wall time also counts the time the thread
// waited for a core). Beside the window, a reader on a thread of its own asks
// for the session's framebuffer every 16 ms, as the window does each frame,
// and its longest waits are reported: what the window's frame can wait for
// the decoder.
//
//   vt_bench_big_screen [--seconds=N] [--rate-mbit=N] [--only=hostile|pattern] [--bells] [--no-hover]
//                       [--tile=N] [--tiles-per-frame=N] [--no-cache]
//
// --tile, --tiles-per-frame: the screen renderer's tile size, or the tiles it
// makes a frame, instead of its own; --no-cache: the renderer draws every
// tile every frame, without the view's cache (for comparison).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/window.h"
#include "fake_vnc_process.h"
#include "window_bench.h"
#include "render/screen_renderer.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/rfb/framebuffer.h"

namespace {

using vt::gui_testing::AppDriver;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

using vt::bench::thread_cpu_ms;

struct Figures {
  double first_picture_ms = -1;  // the frame that first uploaded pixels
  std::vector<double> later;     // every frame after it
  std::vector<double> later_cpu;  // the window thread's CPU time in each of them
  std::vector<double> between;    // from the end of each later frame to the start of the next
  int slow_making_tiles = 0;     // later frames over 50 ms that made a tile
  double whole_ms = -1;          // from connecting until a whole picture was in the textures
  std::size_t tiles = 0;
  double uploaded_mpx = 0;
  std::string state;  // of the session at the end
  double frames_per_second = 0;
  int frames_uploading = 0;  // later frames that wrote pixels
  std::vector<double> framebuffer_waits;  // the reader's, one an ask
};

struct RunOptions {
  double seconds = 20;
  uint32_t tile = 0, tiles_per_frame = 0;
  bool hover = true;
  bool cache_view = true;
};

// Asks for the framebuffer every 16 ms from a thread of its own, once the
// window has handed it over, and notes each wait.
class FramebufferReader {
 public:
  FramebufferReader() {
    thread_ = std::jthread([this](std::stop_token stop) {
      auto next = Clock::now();
      while (!stop.stop_requested()) {
        vt::rfb::SharedFramebuffer fb;
        {
          std::lock_guard lock(mutex_);
          fb = fb_;
        }
        if (fb) {
          const auto asked = Clock::now();
          { auto locked = fb->lock(); }
          const double ms = Ms(Clock::now() - asked).count();
          std::lock_guard lock(mutex_);
          waits_.push_back(ms);
        }
        next = std::max(next + std::chrono::milliseconds(16), Clock::now());
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Called on the window's thread.
  void set(vt::rfb::SharedFramebuffer fb) {
    std::lock_guard lock(mutex_);
    if (!fb_) fb_ = std::move(fb);
  }
  std::vector<double> waits() {
    thread_ = {};
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  vt::rfb::SharedFramebuffer fb_;
  std::vector<double> waits_;
  std::jthread thread_;
};

// Moves the pointer over the toolbar (the top 44 points of the window) from
// its own thread, as the system delivers a mouse's motion, until stopped.
class Hover {
 public:
  Hover(SDL_Window* window, bool on) {
    if (!on) return;
    thread_ = std::jthread([id = SDL_GetWindowID(window)](std::stop_token stop) {
      int x = 200, step = 6;
      while (!stop.stop_requested()) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = id;
        e.motion.x = x;
        e.motion.y = 20;
        e.motion.xrel = step;
        (void)SDL_PushEvent(&e);
        x += step;
        if (x > 1880 || x < 200) step = -step;
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    });
  }

 private:
  std::jthread thread_;
};

Figures run(const std::vector<std::string>& server_args, uint64_t screen_pixels, const RunOptions& ro) {
  Figures f;
  vt::bench::FakeVncProcess server(server_args);
  if (server.port == 0) {
    std::fprintf(stderr, "vt-fake-vnc did not start\n");
    return f;
  }
  vt::app::Options o;
  o.vnc = fmt::format("127.0.0.1:{}", server.port);
  AppDriver d(o, {1920, 1080, 1.0f, true});
  vt::bench::WindowManager wm;
  auto& shell = d.shell();
  auto& app = d.app();
  if (ro.tile != 0 || ro.tiles_per_frame != 0 || !ro.cache_view) {  // the renderer as the App makes it, with other tiles
    vt::app::VncRendererOptions vo;
    vo.cache_view = ro.cache_view;
    if (ro.tile != 0) vo.tile_size = ro.tile;
    if (ro.tiles_per_frame != 0) vo.tiles_per_frame = ro.tiles_per_frame;
    app.vnc_renderer = vt::app::install_vnc_renderer(vt::app::target_is_srgb(), shell.repaint_hook(), vo);
  }
  const auto& r = *app.vnc_renderer;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ro.seconds));
  // The program's loop, each frame timed from its start to the end of its GL
  // work; waiting for events is not counted.
  uint64_t uploaded = 0, tiles_made = 0;
  Clock::time_point t0;
  double cpu0 = 0;
  vt::app::FrameObserver observer;
  std::optional<Clock::time_point> last_end;
  FramebufferReader reader;
  observer.begins = [&] {
    if (auto* w = app.sessions ? app.sessions->vnc() : nullptr; w && w->session) {
      reader.set(w->session->shared->lock()->framebuffer);
    }
    if (last_end && f.first_picture_ms >= 0) f.between.push_back(Ms(Clock::now() - *last_end).count());
    uploaded = r.counters().uploaded_pixels;
    tiles_made = r.counters().tile_creations;
    t0 = Clock::now();
    cpu0 = thread_cpu_ms();
  };
  observer.ends = [&] {
    glFinish();
    const double ms = Ms(Clock::now() - t0).count();
    const double cpu = thread_cpu_ms() - cpu0;
    if (f.first_picture_ms < 0) {
      if (r.counters().uploaded_pixels > uploaded) f.first_picture_ms = ms;
    } else {
      f.later.push_back(ms);
      f.later_cpu.push_back(cpu);
      if (r.counters().uploaded_pixels > uploaded) ++f.frames_uploading;
      if (ms > 50 && r.counters().tile_creations > tiles_made) ++f.slow_making_tiles;
    }
    if (f.whole_ms < 0 && r.counters().uploaded_pixels >= screen_pixels && !r.upload_pending())
      f.whole_ms = Ms(Clock::now() - start).count();
    last_end = Clock::now();
  };
  {
    const Hover hover(shell.window(), ro.hover);
    vt::app::run_frame_loop(shell, app, [&] { return Clock::now() < end; }, observer);
  }
  f.frames_per_second = static_cast<double>(f.later.size()) / ro.seconds;
  f.framebuffer_waits = reader.waits();
  auto* w = app.sessions ? app.sessions->vnc() : nullptr;
  f.state = !w                ? "no VNC session"
            : w->closed_text  ? "closed: " + *w->closed_text
            : w->sign_in      ? "asks to sign in"
            : !w->connected   ? "not connected"
                              : fmt::format("{} updates", w->session->shared->lock()->updates);
  f.tiles = r.tiles_allocated();
  f.uploaded_mpx = static_cast<double>(r.counters().uploaded_pixels) / 1e6;
  return f;
}

void report(const char* what, Figures f) {
  std::printf("%s\n", what);
  if (f.first_picture_ms < 0) {
    std::printf("  no picture arrived (%s)\n", f.state.c_str());
    return;
  }
  std::printf("  first picture's frame   %8.1f ms\n", f.first_picture_ms);
  if (!f.later.empty()) {
    std::sort(f.later.begin(), f.later.end());
    const auto at = [&](double q) { return f.later[std::min(f.later.size() - 1, std::size_t(q * f.later.size()))]; };
    const auto over = std::count_if(f.later.begin(), f.later.end(), [](double ms) { return ms > 50; });
    std::printf("  later frames            %8zu  median %.1f ms  p90 %.1f ms  p99 %.1f ms  worst %.1f ms  over 50 ms: %zd\n",
                f.later.size(), at(0.5), at(0.9), at(0.99), f.later.back(), over);
    std::sort(f.later_cpu.begin(), f.later_cpu.end());
    const auto cpu_at = [&](double q) {
      return f.later_cpu[std::min(f.later_cpu.size() - 1, std::size_t(q * f.later_cpu.size()))];
    };
    std::printf("    window thread's CPU: median %.1f ms  p90 %.1f ms  p99 %.1f ms  worst %.1f ms\n", cpu_at(0.5),
                cpu_at(0.9), cpu_at(0.99), f.later_cpu.back());
    if (over > 0) std::printf("    of those over 50 ms, %d made a tile\n", f.slow_making_tiles);
    if (!f.between.empty()) {
      std::sort(f.between.begin(), f.between.end());
      const auto b_at = [&](double q) {
        return f.between[std::min(f.between.size() - 1, std::size_t(q * f.between.size()))];
      };
      std::printf("    between frames (events, waiting): median %.1f ms  p90 %.1f ms  p99 %.1f ms\n", b_at(0.5),
                  b_at(0.9), b_at(0.99));
    }
  }
  if (f.whole_ms >= 0) {
    std::printf("  whole picture uploaded  %8.0f ms after connecting\n", f.whole_ms);
  } else {
    std::printf("  whole picture uploaded  never in the run\n");
  }
  std::printf("  frames built %.0f a second, %d of them wrote pixels\n", f.frames_per_second, f.frames_uploading);
  if (!f.framebuffer_waits.empty()) {
    auto& w = f.framebuffer_waits;
    std::sort(w.begin(), w.end());
    const auto w_at = [&](double q) { return w[std::min(w.size() - 1, std::size_t(q * w.size()))]; };
    std::printf("  a reader's wait for the framebuffer (%zu asks, one each 16 ms): median %.2f ms  p99 %.1f ms  "
                "worst %.1f ms\n",
                w.size(), w_at(0.5), w_at(0.99), w.back());
  }
  std::printf("  tiles %zu, uploaded %.0f Mpx, %s\n", f.tiles, f.uploaded_mpx, f.state.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 8;
  bool bells = false;
  RunOptions ro;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--seconds=")) ro.seconds = std::stod(a.substr(10));
    if (a.starts_with("--rate-mbit=")) rate = std::stod(a.substr(12));
    if (a.starts_with("--only=")) only = a.substr(7);
    if (a.starts_with("--tile=")) ro.tile = static_cast<uint32_t>(std::stoul(a.substr(7)));
    if (a.starts_with("--tiles-per-frame=")) ro.tiles_per_frame = static_cast<uint32_t>(std::stoul(a.substr(18)));
    if (a == "--bells") bells = true;
    if (a == "--no-hover") ro.hover = false;
    if (a == "--no-cache") ro.cache_view = false;
  }
  std::printf("big VNC screens in a 1920 x 1080 window, %.0f s each%s, %s\n", ro.seconds,
              ro.tile != 0 ? fmt::format(", tiles of {} pixels", ro.tile).c_str() : "",
              ro.hover ? "the pointer moving over the toolbar" : "the pointer outside");
  if (only.empty() || only == "hostile") {
    std::vector<std::string> args{"--size", "16384x4096", "--hostile-zrle", "--rate-mbit", fmt::format("{}", rate)};
    if (bells) args.emplace_back("--bell-flood");
    report(fmt::format("hostile 16384 x 4096 ZRLE server at {} Mbit/s{}", rate, bells ? ", ringing the bell" : "")
               .c_str(),
           run(args, uint64_t{16384} * 4096, ro));
  }
  if (only.empty() || only == "pattern") {
    report("4096 x 2160 test pattern", run({"--size", "4096x2160", "--test-pattern"}, uint64_t{4096} * 2160, ro));
  }
  return 0;
}
