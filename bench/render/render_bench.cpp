// GPU upload costs of the video and VNC screen renderers in a real GL 3.3
// context (a private Xvfb display, Mesa's llvmpipe: texture writes are CPU
// copies here, so compare the cases with each other, not with a frame budget).
// Each iteration ends with glFinish so the GL work is inside the timing.
//
// BM_PublishedToPresented follows a picture the way a host session shows it:
// a thread publishes a new 1920 x 1080 picture into a locked slot 60 times a
// second and calls the window's repaint hook; the window wakes on it, takes
// the newest picture, draws it full window through the video renderer's
// paint callback and shows the frame. Each presented picture's time from
// publication to after the swap (glFinish) is one sample; median and 99th
// percentile are its counters, beside BM_VideoNewPicture's upload alone.
// Mode 2 presents the frame without drawing the picture: what the window's
// own frame costs on this GL.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fake_vnc_server.h"
#include "render/screen_renderer.h"
#include "render/video_renderer.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/rfb/vnc_session.h"

namespace {

using namespace vt::app;

// A window whose GL context stays current for the benchmark.
vt::gui_testing::FrameDriver& window() {
  static vt::gui_testing::FrameDriver d({1920, 1080, 1.0f, false}, [] {});
  return d;
}

std::shared_ptr<vt::media::DisplayFrame> picture(uint32_t w, uint32_t h, bool c444) {
  auto f = std::make_shared<vt::media::DisplayFrame>();
  const uint32_t cw = c444 ? w : w - w / 2, ch = c444 ? h : h - h / 2;
  // Decoder-like rows: padded to 64 bytes.
  auto plane = [](uint32_t pw, uint32_t ph, uint8_t v) {
    const std::size_t stride = (pw + 63) / 64 * 64;
    auto buf = std::make_shared<std::vector<uint8_t>>(stride * ph, v);
    return vt::media::Plane(buf, buf->data(), pw, ph, stride);
  };
  f->y = plane(w, h, 100);
  f->cb = plane(cw, ch, 120);
  f->cr = plane(cw, ch, 140);
  f->width = w;
  f->height = h;
  f->chroma444 = c444;
  f->generation = 1;
  return f;
}

// A new picture every frame: three plane uploads and the uniforms.
void BM_VideoNewPicture(benchmark::State& state) {
  window();
  auto res = install_video_renderer(false);
  auto f = picture(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)), state.range(2) != 0);
  VideoPaintCallback cb{f, {}};
  for (auto _ : state) {
    ++f->generation;
    video_prepare(*res, cb);
    glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(res->counters().uploaded_bytes));
  state.counters["texture_sets"] = static_cast<double>(res->counters().texture_sets);
}
BENCHMARK(BM_VideoNewPicture)
    ->ArgNames({"w", "h", "444"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMicrosecond);

// A repaint of the picture already uploaded: only the 48-byte uniform write.
void BM_VideoRepaintSamePicture(benchmark::State& state) {
  window();
  auto res = install_video_renderer(false);
  VideoPaintCallback cb{picture(3840, 2160, false), {}};
  video_prepare(*res, cb);
  for (auto _ : state) {
    video_prepare(*res, cb);
    glFinish();
  }
  state.counters["plane_uploads"] = static_cast<double>(res->counters().plane_uploads);
}
BENCHMARK(BM_VideoRepaintSamePicture)->Unit(benchmark::kMicrosecond);

// A 3840 x 2160 VNC screen with one damaged rectangle of the given size a frame.
void BM_VncDamage(benchmark::State& state) {
  window();
  auto res = install_vnc_renderer(false);
  auto shared = std::make_shared<vt::rfb::LockedVncShared>();
  auto fb = std::make_shared<vt::rfb::LockedFramebuffer>();
  fb->lock()->resize(3840, 2160);
  shared->lock()->framebuffer = fb;
  VncPaintCallback cb{shared, {0, 0, 1, 1}};
  vnc_prepare(*res, cb);
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const uint64_t before = res->counters().uploaded_pixels;
  for (auto _ : state) {
    shared->lock()->dirty_rects.push_back({100, 100, w, h});
    vnc_prepare(*res, cb);
    glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>((res->counters().uploaded_pixels - before) * 4));
}
BENCHMARK(BM_VncDamage)->ArgNames({"w", "h"})->Args({64, 64})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

void BM_PublishedToPresented(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& shell = window().shell();
  auto res = install_video_renderer(false);
  const bool c444 = state.range(0) == 1;  // 0: 4:2:0, 1: 4:4:4, 2: no picture drawn
  const bool draw = state.range(0) != 2;
  struct Published {
    std::shared_ptr<const vt::media::DisplayFrame> frame;
    Clock::time_point at;
  };
  std::mutex mutex;
  Published slot;
  std::atomic<bool> stop{false};
  const vt::app::RepaintHook repaint = shell.repaint_hook();
  std::thread publisher([&] {
    uint64_t generation = 1;
    auto next = Clock::now();
    while (!stop.load()) {
      auto f = picture(1920, 1080, c444);
      f->generation = ++generation;
      {
        std::lock_guard lock(mutex);
        slot = Published{std::move(f), Clock::now()};
      }
      (*repaint)();
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> ms;
  uint64_t shown = 0;
  for (auto _ : state) {
    Published p;
    while (true) {
      shell.pump_events(100);
      std::lock_guard lock(mutex);
      if (slot.frame && slot.frame->generation != shown) {
        p = slot;
        break;
      }
    }
    shown = p.frame->generation;
    shell.begin_frame();
    if (draw) {
      add_video_paint(ImGui::GetBackgroundDrawList(), *res, ImVec2(0, 0), ImVec2(1920, 1080),
                      VideoPaintCallback{p.frame, {}});
    }
    shell.redraw_next();  // a new picture each time, drawn or not
    shell.end_frame();
    glFinish();
    const double elapsed = std::chrono::duration<double>(Clock::now() - p.at).count();
    ms.push_back(elapsed * 1000.0);
    state.SetIterationTime(elapsed);
  }
  stop = true;
  publisher.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["uploads"] = static_cast<double>(res->counters().plane_uploads);
}
BENCHMARK(BM_PublishedToPresented)->ArgNames({"mode"})->Arg(0)->Arg(1)->Arg(2)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

// A hostile VNC server (vt-fake-vnc --hostile-zrle): a 16384 x 4096 screen
// and full-screen ZRLE updates of raw tiles that compress about 1000:1, sent
// at 8 Mbit/s, so the client decodes some 200 MB of pixels per update. Each
// iteration is one window frame: the VNC screen's prepare step (the window's
// wait for the locks and its texture upload) and glFinish. Counters: the
// first frame (it creates the texture), the slowest, 90th-percentile and
// median of the others, the slowest wait for the framebuffer lock alone
// (probed right before each prepare), and how long closing the session took
// (VncSession::close, the window's Disconnect) while updates kept coming.
void BM_VncHostileServer(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  window();
  auto res = install_vnc_renderer(false);
  vt::testing::FakeVncServer server(
      {.width = 16384, .height = 4096, .hostile_zrle = true, .rate_mbit = 8});
  auto session = vt::rfb::spawn_vnc_session(
      vt::rfb::VncParams{{vt::rfb::HostPort{"127.0.0.1", server.port()}}, {0}, "", ""}, nullptr);
  bool connected = false;
  for (int i = 0; i < 3000 && !connected; ++i) {
    auto ev = session.events.recv_timeout(std::chrono::milliseconds(10));
    connected = ev && ev->is<vt::rfb::RfbEvent::Connected>();
  }
  if (!connected || server.wait_for("sent update 2", std::chrono::seconds(60)).empty()) {
    state.SkipWithError("the hostile server's session did not start");
    return;
  }
  VncPaintCallback cb{session.shared, {0, 0, 1, 1}};
  std::vector<double> frames;
  double worst_lock = 0;
  for (auto _ : state) {
    auto fb = session.shared->lock()->framebuffer;
    const auto t0 = Clock::now();
    { auto probe = fb->lock(); }
    worst_lock = std::max(worst_lock, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto t1 = Clock::now();
    vnc_prepare(*res, cb);
    glFinish();
    frames.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the rest of a 60 Hz frame
  }
  const auto t0 = Clock::now();
  session.close();
  state.counters["close_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // The first frame creates the 16384 x 4096 texture: counted apart.
  state.counters["first_frame_ms"] = frames.front();
  frames.erase(frames.begin());
  std::sort(frames.begin(), frames.end());
  state.counters["frame_max_ms"] = frames.back();
  state.counters["frame_p90_ms"] = frames[frames.size() * 9 / 10];
  state.counters["frame_median_ms"] = frames[frames.size() / 2];
  state.counters["lock_wait_max_ms"] = worst_lock;
  state.counters["uploaded_mpx"] = static_cast<double>(res->counters().uploaded_pixels) / 1e6;
}
BENCHMARK(BM_VncHostileServer)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
