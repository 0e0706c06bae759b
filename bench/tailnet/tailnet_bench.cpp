// The tailnet's device list: reading a 10 MiB reply (next to nlohmann::json
// reading the same bytes, as a yardstick on a shared machine) and turning
// 5,000 devices into the rows of the tailnet section (which devices, then
// what each row shows).
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "library/discovered_sections.h"
#include "vt/discovery/tailscale_state.h"
#include "vt/store/tailscale.h"

namespace {

using namespace vt::discovery;

// One device object per i; the doubled braces are literal braces for fmt. Fields vary with i: os
// cycles through three values by i % 3 and connectedToControl alternates by i % 2. The IPv4
// address takes its bytes from i: i = 300 gives 100.64.1.44. The second address carries i in hex.
std::string device_json(int i) {
  return fmt::format(
      R"({{"id":"{0}","name":"host-{0}.tail1234.ts.net.","hostname":"Host {0}","os":"{1}",)"
      R"("addresses":["100.{2}.{3}.{4}","fd7a:115c:a1e0::{0:x}"],"lastSeen":"2026-12-{5:02}T10:{6:02}:00Z",)"
      R"("connectedToControl":{7},"user":"someone@example.com","tags":["tag:server"],"keyExpiryDisabled":true}})",
      i, (i % 3 == 0) ? "windows" : (i % 3 == 1 ? "macOS" : "linux"), 64 + (i / 65536) % 64, (i / 256) % 256, i % 256,
      1 + i % 28, i % 60, (i % 2) ? "true" : "false");
}

std::string devices_reply(std::size_t target_bytes) {
  std::string body = R"({"devices":[)";
  // The size is checked before each device is added, so the reply can end up to one device plus
  // the closing "]}" past target_bytes - 400.
  for (int i = 0; body.size() < target_bytes - 400; ++i) {
    if (i) body += ',';
    body += device_json(i);
  }
  body += "]}";
  return body;
}

// The local static is built once, on first use, so both parse benchmarks read the same bytes and
// the build stays out of their timings.
const std::string& ten_mib() {
  static const std::string body = devices_reply(10 * 1024 * 1024);
  return body;
}

void BM_ParseDevices10MiB(benchmark::State& state) {
  const std::string& body = ten_mib();
  std::size_t n = 0;
  for (auto _ : state) {
    auto devices = vt::store::parse_devices_response(body, 1'800'000'000);
    // n keeps the device count of the last iteration, or 0 when parsing fails.
    n = devices ? devices->size() : 0;
    benchmark::DoNotOptimize(devices);
  }
  state.counters["devices"] = static_cast<double>(n);
  // Bytes per iteration turn the timing into a throughput next to the nlohmann one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseDevices10MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse10MiB(benchmark::State& state) {
  const std::string& body = ten_mib();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParse10MiB)->Unit(benchmark::kMillisecond);

// Everything up to the loop is setup; only tailscale_device_rows is timed.
void BM_DeviceRows5000(benchmark::State& state) {
  std::string body = R"({"devices":[)";
  for (int i = 0; i < 5000; ++i) body += (i ? "," : "") + device_json(i);
  body += "]}";
  auto devices = vt::store::parse_devices_response(body, 1'800'000'000);
  TailscaleEnvironment env;
  env.tailnet_address = [] { return vt::store::IpAddress::from_v4({100, 64, 0, 1}); };
  auto handle = new_tailscale_state(Credential{Credential::ApiKey{"k"}}, env);
  handle->state.lock()->tailnet_devices = *devices;
  // 200 saved computers, a tenth of them tailnet devices; 100 rows already shown.
  std::vector<vt::store::Computer> saved(200);
  for (int i = 0; i < 200; ++i) {
    saved[i].name = fmt::format("Saved {}", i);
    saved[i].host = i % 10 == 0 ? fmt::format("100.64.{}.{}", (i * 7) / 256, (i * 7) % 256) : fmt::format("192.168.1.{}", i);
  }
  std::set<std::string> shown;
  for (int i = 0; i < 100; ++i) shown.insert(fmt::format("100.64.{}.{}", (4000 + i) / 256, (4000 + i) % 256));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = tailscale_device_rows(handle, saved, shown);
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Items are the 5,000 devices per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5000));
}
BENCHMARK(BM_DeviceRows5000)->Unit(benchmark::kMillisecond);

// What the tailnet section shows for each of 5,000 devices: icon, name,
// subtitle and online state.
void BM_TailnetRowLooks5000(benchmark::State& state) {
  std::string body = R"({"devices":[)";
  for (int i = 0; i < 5000; ++i) body += (i ? "," : "") + device_json(i);
  body += "]}";
  const auto devices = vt::store::parse_devices_response(body, 1'800'000'000);
  for (auto _ : state) {
    std::vector<vt::app::DiscoveredRowLook> looks;
    looks.reserve(devices->size());
    // Each look is computed with the same time argument the devices were parsed with.
    for (const auto& d : *devices) looks.push_back(vt::app::tailnet_row_look(d, 1'800'000'000));
    benchmark::DoNotOptimize(looks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5000));
}
BENCHMARK(BM_TailnetRowLooks5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
