// GPU upload costs of the video and VNC screen renderers in a real GL 3.3
// context (a private Xvfb display, Mesa's llvmpipe: texture writes are CPU
// copies here, so compare the cases with each other, not with a frame budget).
// Each iteration ends with glFinish so the GL work is inside the timing.
#include <benchmark/benchmark.h>

#include "render/screen_renderer.h"
#include "render/video_renderer.h"
#include "vt/gui_testing/frame_driver.h"

namespace {

using namespace vt::app;

// A window whose GL context stays current for the benchmark.
vt::gui_testing::FrameDriver& window() {
  static vt::gui_testing::FrameDriver d({320, 240, 1.0f, false}, [] {});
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

}  // namespace

BENCHMARK_MAIN();
