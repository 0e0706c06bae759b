// How long a reader of the framebuffer waits for it while the decoder works
// through a long feed: full-screen 4096 x 2048 ZRLE rectangles of raw tiles
// (every pixel decoded), fed from memory in one call as the reader thread
// hands over what arrived, while another thread asks for the framebuffer every
// 16 ms, as the window does each frame, and takes its damage.
//
// Reported: the reader's longest wait (the figure that matters: goal under
// one frame, 16 ms) and its median, how many times it asked, the feed's own
// time, and how late the reader woke from its sleep at worst (what the
// machine's load alone costs a thread that wants to run: on a busy machine
// the decoder, too, may be off its core in the middle of a step). The runs
// without a reader give the feed's time alone. Run it on a quiet machine and
// beside busy loops, e.g.
//   for i in $(seq 16); do sh -c 'while :; do :; done' & done
// (then end exactly those processes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "session_support.h"
#include "zrle_tiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using vt::rfb::testing::Bytes;
using vt::rfb::testing::Wire;

constexpr uint16_t kWidth = 4096, kHeight = 2048;
constexpr auto kFrame = std::chrono::milliseconds(16);

// One update of `rects` full-screen rectangles in two alternating colours.
// Each rectangle's deflate data ends with a full flush, so the same bytes may
// follow one another on the stream; only the first carries the zlib header.
Bytes update_of(int rects) {
  const Bytes first = vt::testing::zrle_raw_tiles(kWidth, kHeight, 0x3A6AE8, true);
  const Bytes even = vt::testing::zrle_raw_tiles(kWidth, kHeight, 0x3A6AE8, false);
  const Bytes odd = vt::testing::zrle_raw_tiles(kWidth, kHeight, 0xE8C83A, false);
  Wire w;
  w.update(static_cast<uint16_t>(rects));
  for (int i = 0; i < rects; ++i) {
    const Bytes& data = i == 0 ? first : i % 2 == 0 ? even : odd;
    w.rect(0, 0, kWidth, kHeight, 16).u32(static_cast<uint32_t>(data.size())).raw(data);
  }
  return w;
}

void BM_ReaderWaitDuringFeed(benchmark::State& state) {
  const int rects = static_cast<int>(state.range(0));
  const bool with_reader = state.range(1) != 0;
  const Bytes update = update_of(rects);
  const Bytes handshake = vt::rfb::testing::handshake_38(kWidth, kHeight);
  std::vector<double> waits;
  double late_ms = 0;
  double feed_ms = 0;
  for (auto _ : state) {
    vt::rfb::RfbSession session(vt::rfb::testing::settings());
    if (!session.feed(handshake)) {
      state.SkipWithError("handshake failed");
      return;
    }
    const auto fb = session.framebuffer();
    std::atomic<bool> done{false};
    std::jthread reader([&] {
      auto next = Clock::now();
      while (with_reader && !done.load()) {
        const auto asked = Clock::now();
        {
          auto locked = fb->lock();
          waits.push_back(Ms(Clock::now() - asked).count());
          benchmark::DoNotOptimize(locked->take_damage());
        }
        // The next frame, none made up for if this one ran late.
        next = std::max(next + kFrame, Clock::now());
        std::this_thread::sleep_until(next);
        late_ms = std::max(late_ms, Ms(Clock::now() - next).count());
      }
    });
    const auto t0 = Clock::now();
    if (!session.feed(update)) state.SkipWithError("decode failed");
    feed_ms += Ms(Clock::now() - t0).count();
    done = true;
  }
  state.counters["feed_ms"] = feed_ms / static_cast<double>(state.iterations());
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  state.counters["wait_max_ms"] = waits.back();
  state.counters["wait_median_ms"] = waits[waits.size() / 2];
  state.counters["asks"] = static_cast<double>(waits.size());
  state.counters["woke_late_max_ms"] = late_ms;
}
// Arguments: the rectangles, and whether a reader asks.
BENCHMARK(BM_ReaderWaitDuringFeed)
    ->ArgNames({"rects", "reader"})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
