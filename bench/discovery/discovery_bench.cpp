// Discovery costs: folding DNS-SD announcements into the service cache and
// the directory, taking a snapshot, and the wall time of a subnet scan of a
// /22 where nothing answers and where everything refuses at once.
//
// The scans need a network namespace of their own (run under
// scripts/netns-run as root); elsewhere they are skipped.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>

#include "vt/discovery/discovery.h"
#include "vt/discovery/dnssd_cache.h"
#include "vt/discovery/service_sink.h"
#include "vt/discovery/subnet_scan.h"

using namespace vt::discovery;

namespace {

std::vector<BrowseRecord> announcement(int i) {
  std::string instance = fmt::format("Host\\032{}._selka._udp.local.", i);
  std::string host = fmt::format("host-{}.local.", i);
  return {
      {"_selka._udp.local.", 4500, BrowseRecord::Ptr{instance}},
      {instance, 120, BrowseRecord::Srv{host, 5960}},
      {instance, 4500, BrowseRecord::Txt{{"p=mac", "model=Mac14,3"}}},
      {host, 120, BrowseRecord::Address{IpAddress::from_v4(0x0a000000u + static_cast<uint32_t>(i))}},
  };
}

// 10,000 announcements of `instances` services (each announced again and
// again), folded through the cache and the sink into the directory.
void BM_FoldAnnouncements(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  const int announcements = 10000;
  std::vector<std::vector<BrowseRecord>> input;
  for (int i = 0; i < announcements; ++i) input.push_back(announcement(i % instances));
  TailnetLookup no_tailnet;
  no_tailnet.own_tailnet_address = [] { return std::optional<IpAddress>(); };
  auto now = Clock::now();
  for (auto _ : state) {
    auto shared = std::make_shared<DiscoveryShared>();
    ServiceSink sink(shared, no_tailnet);
    auto cache = new_service_cache("_selka._udp.local.");
    for (const auto& records : input) {
      auto update = dnssd_apply_records(cache, records, now);
      for (const auto& change : update.changes) sink.apply_service_change(false, change, now);
    }
    benchmark::DoNotOptimize(shared->generation.load());
  }
  state.counters["announcements/s"] =
      benchmark::Counter(static_cast<double>(announcements), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FoldAnnouncements)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Snapshot500(benchmark::State& state) {
  vt::store::Directory dir;
  dir.default_vnc_name = "VNC Computer";
  for (int i = 0; i < 500; ++i) {
    BrowsedService s{fmt::format("Host {}", i),
                     {IpAddress::from_v4(0x0a000000u + static_cast<uint32_t>(i))},
                     {{"p", "mac"}, {"model", "Mac14,3"}},
                     5960};
    (i % 2 == 0 ? dir.selka_services : dir.vnc_services)[s.name] = s;
  }
  auto discovery = Discovery::prepared(std::move(dir));
  for (auto _ : state) {
    auto snap = discovery->snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Snapshot500)->Unit(benchmark::kMicrosecond);

bool in_own_namespace() {
  const char* v = std::getenv("VT_IN_NETNS");
  return v != nullptr && std::string(v) == "1";
}

// A /22 scan of 1024 addresses; `silent` puts them on a link where nobody
// answers (every connect runs into its 1.2 s limit), otherwise on loopback
// where every connect is refused at once. Reports the wall time against the
// bound ceil(1024 / 48) x 1.2 s = 26.4 s.
void scan_22(benchmark::State& state, bool silent) {
  if (!in_own_namespace()) {
    state.SkipWithError("run under scripts/netns-run: the scan needs a namespace of its own");
    return;
  }
  IpAddress own = IpAddress::from_v4({127, 1, 1, 1});
  if (silent) {
    // A veth pair with an address on one end only: nothing answers ARP.
    int rc = std::system(
        "ip link add vtbench0 type veth peer name vtbench1 2>/dev/null; "
        "ip addr add 10.99.1.1/22 dev vtbench0 2>/dev/null; ip link set vtbench0 up; ip link set vtbench1 up");
    if (rc != 0) {
      state.SkipWithError("cannot make the silent link (needs root)");
      return;
    }
    own = IpAddress::from_v4({10, 99, 1, 1});
  }
  auto candidates = vt::store::subnet_scan_order(own, IpAddress::from_v4({255, 255, 252, 0}), kScanLimit);
  ScanConfig config;
  config.port = 5900;
  std::atomic<bool> stop{false};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto hits = run_scan_workers(candidates, stop, config);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(hits);
  }
  double rounds = static_cast<double>((candidates.size() + kScanWorkers - 1) / kScanWorkers);
  state.counters["addresses"] = static_cast<double>(candidates.size());
  state.counters["bound_s"] = rounds * std::chrono::duration<double>(kScanConnectTimeout).count();
}

void BM_Scan22Silent(benchmark::State& state) { scan_22(state, true); }
void BM_Scan22Refused(benchmark::State& state) { scan_22(state, false); }
BENCHMARK(BM_Scan22Silent)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Scan22Refused)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
