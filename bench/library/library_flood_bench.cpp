// The library window (1280 x 800, a private Xvfb display) while discovery
// reports a flood of DNS-SD services, each on a host of its own: 20 saved
// computers, and 0 or 600 services found (half Selka hosts, half VNC servers).
//
//   BM_FloodQuietFrame   the frame's own work (the frame engine's discovery
//                        refresh, the panel and the sheets) while the
//                        directory stands still: what hovering a header
//                        button costs
//   BM_FloodMovingFrame  the same while one service changes before every
//                        frame (the flood still arriving): a new snapshot,
//                        refresh and rows each frame
//   heap_bytes           heap held by the window after its first frames
//   data_bytes_per_service  heap per service of the directory, the frame's
//                        discovery refresh and the window's rows
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <memory>

#include "app/frame_engine.h"
#include "library/discovered_sections.h"
#include "library/library_window.h"
#include "library/sheets.h"
#include "vt/gui_testing/frame_driver.h"

namespace {

using vt::gui_testing::FrameDriver;

constexpr int kSaved = 20;

vt::store::BrowsedService service(int i, int version) {
  vt::store::BrowsedService s;
  s.name = fmt::format("Flood host {:03} on the third floor", i);
  s.addresses = {*vt::store::parse_ip_address(fmt::format("10.{}.{}.{}", 20 + version % 200, i / 250, i % 250 + 1)),
                 *vt::store::parse_ip_address(fmt::format("fe80::{:x}:{:x}", i + 1, version + 1))};
  s.port = i % 2 == 0 ? 5960 : 5900;
  s.txt = {{"p", i % 4 == 0 ? "2" : "4"}, {"model", "MacBookPro18,1"}};
  return s;
}

std::unique_ptr<vt::app::LibraryView> flooded_view(int services) {
  auto view = std::make_unique<vt::app::LibraryView>();
  for (int i = 0; i < kSaved; ++i) {
    view->library.computers.push_back(
        vt::store::new_computer(fmt::format("Saved {:02}", i), fmt::format("192.168.7.{}", i + 1)));
  }
  vt::store::Directory directory;
  for (int i = 0; i < services; ++i) vt::store::directory_insert(directory, i % 2 == 1, service(i, 0));
  view->discovery = vt::app::DiscoveryFeed(vt::discovery::Discovery::prepared(std::move(directory)));
  view->discovery.shared().changed();
  return view;
}

size_t heap_in_use() {
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Window {
  std::unique_ptr<vt::app::LibraryView> view;
  vt::app::ProbeBook probes;
  std::chrono::steady_clock::duration spent{};
  std::chrono::steady_clock::duration longest{};
  std::unique_ptr<FrameDriver> driver;

  explicit Window(int services) : view(flooded_view(services)) {
    driver = std::make_unique<FrameDriver>(vt::gui_testing::DriverConfig{1280, 800, 1.0f, true}, [this] { draw(); });
  }
  void draw() {
    const auto start = std::chrono::steady_clock::now();
    vt::app::frame_refresh(*view, probes, nullptr, start, [](vt::app::ProbeJob) {});
    std::optional<vt::store::Computer> pending;
    vt::app::library_panel_ui(pending, *view, vt::app::Language::English);
    vt::app::library_sheets(*view, vt::app::Language::English, nullptr);
    spent = std::chrono::steady_clock::now() - start;
    longest = std::max(longest, spent);
  }
};

void BM_FloodQuietFrame(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  const size_t before = heap_in_use();
  Window w(services);
  w.driver->frame(3);
  const size_t held = heap_in_use() - before;
  w.longest = {};
  for (auto _ : state) {
    w.driver->shell().redraw_next();  // a hover: the whole frame again
    w.driver->frame();
    state.SetIterationTime(std::chrono::duration<double>(w.spent).count());
  }
  state.counters["longest_ms"] = std::chrono::duration<double, std::milli>(w.longest).count();
  state.counters["heap_bytes"] = static_cast<double>(held);
  if (services > 0) {
    // The flood's own data: the directory, the frame's refresh and the rows.
    const size_t start = heap_in_use();
    size_t data = 0;
    {
      auto view = flooded_view(services);
      vt::app::ProbeBook probes;
      vt::app::frame_refresh(*view, probes, nullptr, std::chrono::steady_clock::now(), [](vt::app::ProbeJob) {});
      (void)vt::app::update_discovered_rows(*view);
      data = heap_in_use() - start;
    }
    state.counters["data_bytes_per_service"] = static_cast<double>(data) / services;
  }
}
BENCHMARK(BM_FloodQuietFrame)->Arg(0)->Arg(600)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FloodMovingFrame(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  Window w(services);
  w.driver->frame(3);
  w.longest = {};
  int version = 1;
  for (auto _ : state) {
    const int i = version % services;
    {
      auto directory = w.view->discovery.shared().directory.lock();
      vt::store::directory_insert(*directory, i % 2 == 1, service(i, version));
    }
    w.view->discovery.shared().changed();
    ++version;
    w.driver->shell().redraw_next();
    w.driver->frame();
    state.SetIterationTime(std::chrono::duration<double>(w.spent).count());
  }
  state.counters["longest_ms"] = std::chrono::duration<double, std::milli>(w.longest).count();
}
BENCHMARK(BM_FloodMovingFrame)->Arg(600)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
