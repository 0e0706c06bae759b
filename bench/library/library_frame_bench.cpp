// One frame of the library window (1280 x 800, a private Xvfb display) with
// 20 and 500 saved computers and a search text that matches every one of
// them: the page is searched, copied and laid out again each frame.
//
//   BM_LibraryBuild   only the library window's own code (panel and sheets),
//                     timed by hand around it: what the 60 Hz budget pays
//   BM_LibraryFrame   the whole frame with ImGui's render on llvmpipe and the
//                     swap; BM_EmptyLibraryFrame is the same run's peer
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

#include "library/library_window.h"
#include "library/sheets.h"
#include "vt/gui_testing/frame_driver.h"

namespace {

using vt::gui_testing::FrameDriver;

vt::app::LibraryView library_of(int count, std::string search) {
  vt::app::LibraryView view;
  for (int i = 0; i < count; ++i) {
    auto c = vt::store::new_computer(fmt::format("Computer {:03} in room {}", i, i % 7),
                                     fmt::format("10.0.{}.{}", i / 200, i % 200 + 1));
    if (i % 3 == 0) c.last_connected = 1700000000 + i;
    if (i % 5 == 0) c.tailscale_address = "100.64.0.1";
    view.library.computers.push_back(std::move(c));
  }
  view.search = std::move(search);
  return view;
}

void draw(vt::app::LibraryView& view) {
  std::optional<vt::store::Computer> pending;
  vt::app::library_panel_ui(pending, view, vt::app::Language::English);
  vt::app::library_sheets(view, vt::app::Language::English, nullptr);
}

void BM_LibraryBuild(benchmark::State& state) {
  auto view = library_of(static_cast<int>(state.range(0)), "computer");
  std::chrono::steady_clock::duration spent{};
  FrameDriver d({1280, 800, 1.0f, true}, [&] {
    const auto start = std::chrono::steady_clock::now();
    draw(view);
    spent = std::chrono::steady_clock::now() - start;
  });
  d.frame(3);
  for (auto _ : state) {
    d.frame();
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}
BENCHMARK(BM_LibraryBuild)->Arg(20)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LibraryFrame(benchmark::State& state) {
  auto view = library_of(static_cast<int>(state.range(0)), "computer");
  FrameDriver d({1280, 800, 1.0f, true}, [&] { draw(view); });
  d.frame(3);
  for (auto _ : state) {
    d.shell().redraw_next();  // the whole frame's cost, as when something changed
    d.frame();
  }
}
BENCHMARK(BM_LibraryFrame)->Arg(20)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_EmptyLibraryFrame(benchmark::State& state) {
  auto view = library_of(0, "");
  FrameDriver d({1280, 800, 1.0f, true}, [&] { draw(view); });
  d.frame(3);
  for (auto _ : state) {
    d.shell().redraw_next();  // the whole frame's cost, as when something changed
    d.frame();
  }
}
BENCHMARK(BM_EmptyLibraryFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
