// Per-frame costs of the library window (search, discovered rows) and the
// cost of reading and writing a library file.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "vt/store/directory_rows.h"
#include "vt/store/library.h"

using namespace vt::store;

namespace {

// Builds n distinct computers for the benchmarks below; every third one (i = 0, 3, 6, …) gets
// last_connected and every fourth a bonjour_name, so the list mixes rows with and without those
// optional fields.
std::vector<Computer> make_computers(int n) {
  std::vector<Computer> out;
  for (int i = 0; i < n; ++i) {
    Computer c = new_computer(fmt::format("Comput\xC3\xA9r {} di Mario", i), fmt::format("192.168.{}.{}", i / 250, i % 250 + 1));
    if (i % 3 == 0) c.last_connected = 1700000000 + i;
    if (i % 4 == 0) c.bonjour_name = fmt::format("Service {}", i);
    c.wake_addresses = {"AA:BB:CC:DD:EE:FF"};
    out.push_back(std::move(c));
  }
  return out;
}

// Builds `services` browsed services and `hits` scan hits; even-indexed services pass true to
// directory_insert and odd ones false.
DirectorySnapshot make_directory(int services, int hits) {
  DirectorySnapshot d;
  d.default_vnc_name = "VNC Computer";
  for (int i = 0; i < services; ++i) {
    BrowsedService s;
    s.name = fmt::format("Host {}'s MacBook", i);
    s.addresses = {IpAddress::from_v4(0x0A000000u + static_cast<uint32_t>(i)), *parse_ip_address("fe80::1")};
    s.port = 5960;
    s.txt["p"] = "mac";
    directory_insert(d, i % 2 == 0, s);
  }
  std::vector<ScanHit> scan;
  for (int i = 0; i < hits; ++i) {
    scan.push_back({"RFB 003.889", std::nullopt, IpAddress::from_v4(0xC0A80100u + static_cast<uint32_t>(i)), 5900});
  }
  // The scan hits go in as one replacement of the whole list rather than one insert each.
  replace_scan_hits(d, std::move(scan));
  return d;
}

void BM_SearchComputers(benchmark::State& state) {
  Library lib;
  lib.computers = make_computers(static_cast<int>(state.range(0)));
  // Only the search is timed; the library is filled once, outside the loop.
  for (auto _ : state) benchmark::DoNotOptimize(lib.search_computers("  mario "));
}
BENCHMARK(BM_SearchComputers)->Arg(20)->Arg(200);

void BM_LibraryRows(benchmark::State& state) {
  auto n = static_cast<int>(state.range(0));
  auto computers = make_computers(n);
  auto dir = make_directory(n, n);
  // The directory and the saved list have the same size n, so each argument grows with the
  // benchmark's argument.
  for (auto _ : state) benchmark::DoNotOptimize(library_rows(dir, computers));
}
BENCHMARK(BM_LibraryRows)->Arg(20)->Arg(200);

void BM_LibraryFileRoundTrip(benchmark::State& state) {
  auto computers = make_computers(static_cast<int>(state.range(0)));
  Settings settings{{"audio", "1"}, {"reconnectLast", "1"}};
  for (auto _ : state) {
    // Each iteration both writes and reads the file, so the reported time covers both directions
    // together.
    std::string text = library_file_to_json(computers, settings);
    benchmark::DoNotOptimize(library_file_from_json(text));
  }
}
BENCHMARK(BM_LibraryFileRoundTrip)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
