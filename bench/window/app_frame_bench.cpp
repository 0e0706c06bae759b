// The cost of one frame of the App (update and render, no waiting for vsync)
// in a 1280 x 800 window on a private Xvfb display. Rendering is Mesa's
// llvmpipe on the CPU and the swap copies the picture to the X server, so
// the figures bound what a GPU-backed desktop pays from above; compare the
// two libraries against each other rather than with a frame budget.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "vt/gui_testing/frame_driver.h"

namespace {

using vt::gui_testing::AppDriver;

void BM_AppFrameDemoLibrary(benchmark::State& state) {
  vt::app::Options o;
  o.demo = true;
  AppDriver d(o);
  d.frame(3);
  for (auto _ : state) {
    d.shell().redraw_next();  // the whole frame's cost, as when something changed
    d.frame();
  }
}
BENCHMARK(BM_AppFrameDemoLibrary)->Unit(benchmark::kMillisecond);

void BM_AppFrame200Computers(benchmark::State& state) {
  vt::app::Options o;
  o.ephemeral = true;
  AppDriver d(o);
  auto& computers = d.app().library_view.library.computers;
  for (int i = 0; i < 200; ++i) {
    computers.push_back(vt::store::new_computer(fmt::format("Computer {:03}", i), fmt::format("10.0.{}.{}", i / 200, i % 200 + 1)));
  }
  d.frame(3);
  for (auto _ : state) {
    d.shell().redraw_next();  // the whole frame's cost, as when something changed
    d.frame();
  }
}
BENCHMARK(BM_AppFrame200Computers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
