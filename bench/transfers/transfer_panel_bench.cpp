// The host session window's transfer panel with 20 transfers listed (a mix
// of running, sent, received and failed rows), on a private Xvfb display.
//
//   BM_TransferPanelBuild  only the transfer steps of a frame (prune, the
//                          panel and its rows), timed by hand around them
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

#include "views/transfers_panel.h"
#include "vt/gui_testing/frame_driver.h"

namespace {

using vt::gui_testing::FrameDriver;
using namespace vt::app;

HostSessionWindow window_with_transfers(int count) {
  HostSessionWindow w;
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    TransferRow row{fmt::format("holiday photo {:02}.jpg", i), {TransferState::InProgress{}}, static_cast<uint32_t>(i + 1), now, i % 2 == 0};
    switch (i % 4) {
      case 0: row.state.value = TransferState::InProgress{uint64_t(i) * 1000, 40000}; break;
      case 1: row.state.value = TransferState::Done{}; break;
      case 2: row.state.value = TransferState::Done{std::filesystem::path("/tmp") / row.name}; break;
      default: row.state.value = TransferState::Failed{"Interrupted: file too large"}; break;
    }
    w.transfers.push_back(std::move(row));
  }
  return w;
}

void BM_TransferPanelBuild(benchmark::State& state) {
  HostSessionWindow w = window_with_transfers(static_cast<int>(state.range(0)));
  std::chrono::steady_clock::duration spent{};
  SessionViewContext ctx;
  FrameDriver d({1280, 800, 1.0f, true}, [&] {
    const auto start = std::chrono::steady_clock::now();
    for (auto& row : w.transfers) row.changed = start;  // listed, not pruned
    transfer_layers(ctx, w, ImVec2(0, 44), ImVec2(1280, 800), start);
    spent = std::chrono::steady_clock::now() - start;
  });
  d.frame(3);
  for (auto _ : state) {
    d.frame();
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}
BENCHMARK(BM_TransferPanelBuild)->Arg(20)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
