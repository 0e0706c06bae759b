// The per-frame engine without drawing, with 200 saved computers, 200
// discovered services and 200 scan hits: an idle frame against a frame whose
// discovery generation moved (snapshot, refresh, probe targets).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "app/frame_engine.h"
#include "vt/store/targets.h"

namespace {

using namespace vt;

app::LibraryView make_view() {
  app::LibraryView view;
  for (int i = 0; i < 200; ++i) {
    auto c = store::new_computer(fmt::format("Computer {}", i), fmt::format("10.1.{}.{}", i / 200, i % 200 + 1));
    if (i % 2 == 0) store::set_host_key(c, store::HostKey{static_cast<uint8_t>(i)});
    view.library.computers.push_back(std::move(c));
  }
  // The inserts below go into the discovery directory while it is held locked.
  auto dir = view.discovery.shared().directory.lock();
  for (int i = 0; i < 200; ++i) {
    store::BrowsedService s;
    s.name = fmt::format("Service {}", i);
    s.addresses = {*store::parse_ip_address(fmt::format("198.51.100.{}", i % 250 + 1))};
    s.port = 5960;
    store::directory_insert(*dir, false, s);
    store::ScanHit hit;
    // `i % 250 + 1` gives 1 to 200 for these 200 hits, so each address is a distinct key and no
    // hit overwrites another.
    hit.address = *store::parse_ip_address(fmt::format("192.0.2.{}", i % 250 + 1));
    hit.port = 5900;
    hit.banner = "RFB 003.008";
    dir->scan_hits[hit.address] = hit;
  }
  return view;
}

void BM_FrameEngineIdle(benchmark::State& state) {
  auto view = make_view();
  app::ProbeBook probes;
  const app::ProbeLauncher none = [](app::ProbeJob) {};
  // One refresh outside the timed loop takes in the initial state, so the timed frames see no
  // generation change.
  app::frame_refresh(view, probes, nullptr, app::Clock::now(), none);
  for (auto _ : state) app::frame_refresh(view, probes, nullptr, app::Clock::now(), none);
}
BENCHMARK(BM_FrameEngineIdle);

void BM_FrameEngineGenerationChange(benchmark::State& state) {
  auto view = make_view();
  app::ProbeBook probes;
  const app::ProbeLauncher none = [](app::ProbeJob) {};
  for (auto _ : state) {
    // Bumping the generation before each frame makes every timed refresh redo its discovery work.
    view.discovery.shared().generation.fetch_add(1);
    app::frame_refresh(view, probes, nullptr, app::Clock::now(), none);
  }
}
BENCHMARK(BM_FrameEngineGenerationChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
