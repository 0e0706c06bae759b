// A huge VNC screen in the real window, on software OpenGL: the window's own
// work a frame (building, drawing with the screen's texture uploads, the
// swap, and glFinish so that the GL work is inside the timing) from the
// connection on, for --seconds=N (20 by default). The App runs in a full HD
// window on a private Xvfb display (Mesa's llvmpipe: texture writes are CPU
// copies); the server is vt-fake-vnc in a process of its own:
//
//   hostile   16384 x 4096, every update one full-screen ZRLE rectangle of
//             raw tiles that compresses about 1000:1, at --rate-mbit=N
//             (8 by default): some 270 MB of pixels to decode and show per
//             update, without end;
//   pattern   4096 x 2160, the test pattern once (the picture of a 4K desktop).
//
// Reported per server: the frame that first uploads pixels (the first
// picture's frame: it sets up the screen), then every later frame's own work
// (median, 90th and 99th percentile, worst, and how many took over 50 ms),
// how long until the first whole picture was in the textures, and the tiles
// made. Loop as the program's own (run_frame_loop), timed around each frame;
// the window thread's own CPU time a frame is given too (on a loaded machine
// wall time also counts the time the thread waited for a core).
//
//   vt_bench_big_screen [--seconds=N] [--rate-mbit=N] [--only=hostile|pattern] [--tile=N] [--tiles-per-frame=N]
//
// --tile, --tiles-per-frame: the screen renderer's tile size, or the tiles it
// makes a frame, instead of its own (for comparison).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/window.h"
#include "fake_vnc_process.h"
#include "render/screen_renderer.h"
#include "vt/gui_testing/frame_driver.h"

namespace {

using vt::gui_testing::AppDriver;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct Figures {
  double first_picture_ms = -1;  // the frame that first uploaded pixels
  std::vector<double> later;     // every frame after it
  std::vector<double> later_cpu;  // the window thread's CPU time in each of them
  int slow_making_tiles = 0;     // later frames over 50 ms that made a tile
  double whole_ms = -1;          // from connecting until a whole picture was in the textures
  std::size_t tiles = 0;
  double uploaded_mpx = 0;
  std::string state;  // of the session at the end
};

Figures run(const std::vector<std::string>& server_args, uint64_t screen_pixels, double seconds, uint32_t tile,
            uint32_t tiles_per_frame) {
  Figures f;
  vt::bench::FakeVncProcess server(server_args);
  if (server.port == 0) {
    std::fprintf(stderr, "vt-fake-vnc did not start\n");
    return f;
  }
  vt::app::Options o;
  o.vnc = fmt::format("127.0.0.1:{}", server.port);
  AppDriver d(o, {1920, 1080, 1.0f, true});
  auto& shell = d.shell();
  auto& app = d.app();
  if (tile != 0 || tiles_per_frame != 0) {  // the renderer as the App makes it, with other tiles
    vt::app::VncRendererOptions ro;
    if (tile != 0) ro.tile_size = tile;
    if (tiles_per_frame != 0) ro.tiles_per_frame = tiles_per_frame;
    app.vnc_renderer = vt::app::install_vnc_renderer(vt::app::target_is_srgb(), shell.repaint_hook(), ro);
  }
  const auto& r = *app.vnc_renderer;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The program's loop, with each frame timed; waiting for events is not counted.
  int busy_frames = 3;
  std::optional<std::chrono::milliseconds> wait;
  while (Clock::now() < end) {
    const auto limit = std::clamp(wait.value_or(std::chrono::milliseconds(100)), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(100));
    if (shell.pump_events(busy_frames > 0 ? 0 : static_cast<int>(limit.count()))) busy_frames = 3;
    const uint64_t uploaded = r.counters().uploaded_pixels;
    const uint64_t tiles_made = r.counters().tile_creations;
    const auto t0 = Clock::now();
    const double cpu0 = thread_cpu_ms();
    shell.begin_frame();
    app.update();
    shell.end_frame();
    glFinish();
    const double ms = Ms(Clock::now() - t0).count();
    const double cpu = thread_cpu_ms() - cpu0;
    wait = vt::app::frame_wait(app, shell);
    if (busy_frames > 0) --busy_frames;
    if (f.first_picture_ms < 0) {
      if (r.counters().uploaded_pixels > uploaded) f.first_picture_ms = ms;
    } else {
      f.later.push_back(ms);
      f.later_cpu.push_back(cpu);
      if (ms > 50 && r.counters().tile_creations > tiles_made) ++f.slow_making_tiles;
    }
    if (f.whole_ms < 0 && r.counters().uploaded_pixels >= screen_pixels && !r.upload_pending())
      f.whole_ms = Ms(Clock::now() - start).count();
  }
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
  }
  if (f.whole_ms >= 0) {
    std::printf("  whole picture uploaded  %8.0f ms after connecting\n", f.whole_ms);
  } else {
    std::printf("  whole picture uploaded  never in the run\n");
  }
  std::printf("  tiles %zu, uploaded %.0f Mpx, %s\n", f.tiles, f.uploaded_mpx, f.state.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20, rate = 8;
  uint32_t tile = 0, tiles_per_frame = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::stod(a.substr(10));
    if (a.starts_with("--rate-mbit=")) rate = std::stod(a.substr(12));
    if (a.starts_with("--only=")) only = a.substr(7);
    if (a.starts_with("--tile=")) tile = static_cast<uint32_t>(std::stoul(a.substr(7)));
    if (a.starts_with("--tiles-per-frame=")) tiles_per_frame = static_cast<uint32_t>(std::stoul(a.substr(18)));
  }
  std::printf("big VNC screens in a 1920 x 1080 window, %.0f s each%s\n", seconds,
              tile != 0 ? fmt::format(", tiles of {} pixels", tile).c_str() : "");
  if (only.empty() || only == "hostile") {
    report(fmt::format("hostile 16384 x 4096 ZRLE server at {} Mbit/s", rate).c_str(),
           run({"--size", "16384x4096", "--hostile-zrle", "--rate-mbit", fmt::format("{}", rate)},
               uint64_t{16384} * 4096, seconds, tile, tiles_per_frame));
  }
  if (only.empty() || only == "pattern") {
    report("4096 x 2160 test pattern", run({"--size", "4096x2160", "--test-pattern"}, uint64_t{4096} * 2160, seconds, tile, tiles_per_frame));
  }
  return 0;
}
