// The CPU picture conversion (yuv_to_rgba) beside swscale converting the same
// 1920 x 1080 picture to RGBA with the same matrix (BT.709) and range, once in
// its accurate mode (bilinear chroma, accurate rounding, full chroma
// interpolation) and once in its fast mode (its SIMD converters).
//
// Every round converts each picture a few times each way, in alternating
// order; round 0 warms up (allocator, caches) and is not counted. The summary
// gives the min / median / max over the rounds of the ratio ours / swscale
// (below 1: ours is faster).
//
//   media_convert_bench [--rounds=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/core.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "rounds.h"
#include "vt/media/picture.h"

namespace {

using vt::media::bench::rounds_arg;
using vt::media::bench::Spread;
using vt::media::bench::spread;
using Clock = std::chrono::steady_clock;
// Each timed iteration converts the picture this many times, and record divides the time by it:
// 0.040 s for the four conversions gives 10 ms per picture.
constexpr int kRepeats = 4;

// One test picture as three tightly packed planes, Y, Cb and Cr. view() hands these same buffers
// to yuv_to_rgba, and swscale reads them through planes and strides, so both ways convert
// identical bytes.
struct Case {
  std::string name;
  int width = 1920, height = 1080;
  bool chroma444 = false;
  bool full_range = false;
  std::vector<uint8_t> y, cb, cr;

  vt::media::YuvPicture view() const {
    return {y, cb, cr, static_cast<uint64_t>(width), static_cast<uint64_t>(height), chroma444, full_range};
  }
};

Case make_case(bool chroma444, bool full_range) {
  Case c;
  c.chroma444 = chroma444;
  c.full_range = full_range;
  c.name = fmt::format("1080p-{}-{}", chroma444 ? "444" : "420", full_range ? "full" : "limited");
  // For 4:2:0 the chroma planes are half size, rounded up: 1920 x 1080 gives 960 x 540, and an odd
  // width such as 1921 would give 961.
  const int cw = chroma444 ? c.width : (c.width + 1) / 2, ch = chroma444 ? c.height : (c.height + 1) / 2;
  // The seed is fixed, so each case gets the same noise on every run.
  std::mt19937 rng(7);
  c.y.resize(static_cast<std::size_t>(c.width) * c.height);
  // Luma is a diagonal ramp plus noise of 0..31. The largest value is (1919 + 1079) / 16 + 31 =
  // 218, so it fits in a byte.
  for (int r = 0; r < c.height; ++r)
    for (int x = 0; x < c.width; ++x)
      c.y[static_cast<std::size_t>(r) * c.width + x] = static_cast<uint8_t>((x + r) / 16 + (rng() & 31));
  c.cb.resize(static_cast<std::size_t>(cw) * ch);
  c.cr.resize(c.cb.size());
  for (int r = 0; r < ch; ++r)
    for (int x = 0; x < cw; ++x) {
      // Cb rises from left to right from 64 and Cr falls from top to bottom from 192, each with
      // noise of 0..7, which keeps both between 64 and 199.
      c.cb[static_cast<std::size_t>(r) * cw + x] = static_cast<uint8_t>(64 + (x * 128) / cw + (rng() & 7));
      c.cr[static_cast<std::size_t>(r) * cw + x] = static_cast<uint8_t>(192 - (r * 128) / ch + (rng() & 7));
    }
  return c;
}

// With Iterations(1), each registered benchmark adds exactly one entry to its key, so the vectors
// grow in the order the rounds run.
std::map<std::string, std::vector<double>> g_ms;  // "way/case" -> ms per conversion, one entry per round

void record(benchmark::State& st, const std::string& key, double seconds) {
  // With manual time, the iteration counts as the whole kRepeats batch, while ms_per_picture and
  // g_ms hold the time of a single conversion.
  st.SetIterationTime(seconds);
  double ms = seconds * 1000 / kRepeats;
  st.counters["ms_per_picture"] = ms;
  g_ms[key].push_back(ms);
}

void ours(benchmark::State& st, const Case* c) {
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRepeats; ++i) {
      auto rgba = vt::media::yuv_to_rgba(c->view());
      benchmark::DoNotOptimize(rgba.data());
    }
    record(st, "ours/" + c->name, std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void swscale(benchmark::State& st, const Case* c, bool accurate) {
  int flags = accurate ? SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT : SWS_FAST_BILINEAR;
  AVPixelFormat src = c->chroma444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  // The context is made and set up before the timed loop, so its setup is not part of the figures.
  SwsContext* ctx =
      sws_getContext(c->width, c->height, src, c->width, c->height, AV_PIX_FMT_RGBA, flags, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    st.SkipWithError("no swscale context");
    return;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Source BT.709 in the case's range (1 full, 0 limited) to full-range RGBA. Brightness 0, and 1
  // << 16 for contrast and saturation, are the neutral 16.16 values.
  sws_setColorspaceDetails(ctx, bt709, c->full_range ? 1 : 0, bt709, 1, 0, 1 << 16, 1 << 16);
  const int cw = c->chroma444 ? c->width : (c->width + 1) / 2;
  const uint8_t* planes[3] = {c->y.data(), c->cb.data(), c->cr.data()};
  const int strides[3] = {c->width, cw, cw};
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRepeats; ++i) {
      // Like ours, every conversion makes its own output picture.
      std::vector<uint8_t> rgba(static_cast<std::size_t>(c->width) * c->height * 4);
      uint8_t* dst[1] = {rgba.data()};
      const int dst_stride[1] = {c->width * 4};
      sws_scale(ctx, planes, strides, 0, c->height, dst, dst_stride);
      benchmark::DoNotOptimize(rgba.data());
    }
    record(st, std::string(accurate ? "accurate/" : "fast/") + c->name,
           std::chrono::duration<double>(Clock::now() - t0).count());
  }
  sws_freeContext(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  // Registration loops over 0..rounds, so the default 7 gives 8 rounds, round 0 being the warm-up.
  const int rounds = rounds_arg(argc, argv, 7);
  std::vector<Case> cases;
  for (bool c444 : {false, true})
    for (bool full : {false, true}) cases.push_back(make_case(c444, full));

  for (int r = 0; r <= rounds; ++r) {
    for (const auto& c : cases) {
      auto name = [&](const char* way) { return fmt::format("{}/{}/round:{}", way, c.name, r); };
      // The benchmarks keep &c, which stays valid because cases is fully built before this loop
      // and is never resized afterwards.
      auto add_ours = [&] { benchmark::RegisterBenchmark(name("ours").c_str(), ours, &c)->Iterations(1)->UseManualTime(); };
      auto add_sws = [&] {
        benchmark::RegisterBenchmark(name("swscale-accurate").c_str(), swscale, &c, true)->Iterations(1)->UseManualTime();
        benchmark::RegisterBenchmark(name("swscale-fast").c_str(), swscale, &c, false)->Iterations(1)->UseManualTime();
      };
      // The order flips with each round: odd rounds run ours first, even rounds run swscale first.
      if (r % 2 == 1) {
        add_ours();
        add_sws();
      } else {
        add_sws();
        add_ours();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nours / swscale, %d rounds, ms per 1920 x 1080 picture: min / median / max of the ratio\n", rounds);
  std::printf("%-20s %-10s %-12s %-10s %-24s %s\n", "picture", "ours ms", "accurate ms", "fast ms", "ours / accurate",
              "ours / fast");
  for (const auto& c : cases) {
    auto& o = g_ms["ours/" + c.name];
    auto& a = g_ms["accurate/" + c.name];
    auto& f = g_ms["fast/" + c.name];
    // This needs the warm-up plus at least one counted round, and equal counts for all three ways
    // so that index i is the same round in each. A case that fails this check is left out.
    if (o.size() < 2 || o.size() != a.size() || o.size() != f.size()) continue;
    // The first entry of each vector is round 0.
    o.erase(o.begin());
    a.erase(a.begin());
    f.erase(f.begin());
    std::vector<double> ra, rf;
    for (std::size_t i = 0; i < o.size(); ++i) {  // round 0 (the warm-up) is gone
      // Each ratio pairs two figures from the same round. For example, ours at 6 ms against
      // accurate at 8 ms gives 0.75.
      ra.push_back(o[i] / a[i]);
      rf.push_back(o[i] / f[i]);
    }
    // spread takes the element at size / 2 of the sorted values, so 7 counted rounds give index 3.
    Spread sa = spread(ra), sf = spread(rf);
    std::printf("%-20s %-10.2f %-12.2f %-10.2f %.2f / %.2f / %.2f       %.2f / %.2f / %.2f\n", c.name.c_str(),
                spread(o).median, spread(a).median, spread(f).median, sa.min, sa.median, sa.max, sf.min, sf.median,
                sf.max);
  }
  return 0;
}
