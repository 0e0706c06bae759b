// Throughput of the per-datagram and per-frame video paths: decoding a sealed
// plaintext into a VideoFragment, rebuilding a lost fragment from parity,
// parsing a joined frame payload and converting it to Annex-B.
#include <benchmark/benchmark.h>

#include <random>

#include "vt/proto/messages.h"

using namespace vt::proto;

namespace {

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low byte of each draw, so
// equal seeds give equal contents on every run.
Bytes random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void BM_DecodeVideoFragment(benchmark::State& state) {
  const Bytes wire = encode_message(VideoFragment{.payload = random_bytes(1200, 1), .frame_id = 7, .index = 3,
                                                  .count = 40, .parity_groups = 4});
  // DoNotOptimize keeps each decoded result observable, so the compiler cannot drop the
  // decode_message call.
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(wire));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeVideoFragment);

void BM_RecoverMissingFragment(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> group;
  for (std::size_t i = 0; i < members; ++i) group.push_back(random_bytes(1200, static_cast<uint32_t>(i)));
  std::vector<std::span<const uint8_t>> views(group.begin(), group.end());
  const Bytes parity = make_parity_payload(views);
  // Drops the first member only after the parity is built, so recovery has to rebuild it from the
  // parity and the remaining members - 1 views.
  views.erase(views.begin());
  for (auto _ : state) benchmark::DoNotOptimize(recover_missing_fragment(parity, views));
  // Counts every member, the lost one included: with Arg(16) each iteration reports 16 * 1200 =
  // 19200 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * members * 1200));
}
BENCHMARK(BM_RecoverMissingFragment)->Arg(4)->Arg(16);

// A 250 KB frame: three parameter sets and 40 slices.
Bytes frame_payload() {
  SinglePayload body;
  body.nal_list = {random_bytes(24, 1), random_bytes(40, 2), random_bytes(8, 3)};
  WireWriter data;
  for (int i = 0; i < 40; ++i) {
    const Bytes slice = random_bytes(6250, static_cast<uint32_t>(10 + i));
    // Each slice is a u32 length followed by its bytes: 40 * (4 + 6250) = 250160 bytes of slice
    // data.
    data.put_u32(static_cast<uint32_t>(slice.size())).put_bytes(slice);
  }
  body.data = data.take();
  return encode_media_body(body);
}

void BM_ParseAndConvertFrame(benchmark::State& state) {
  const Bytes payload = frame_payload();
  const FrameFacts facts{.frame_id = 1, .keyframe = true};
  for (auto _ : state) {
    auto p = parse_media_payload(facts, payload);
    // The body is read as SinglePayload, the variant that frame_payload encoded.
    const auto& single = std::get<SinglePayload>(p->body);
    benchmark::DoNotOptimize(to_annex_b(single.nal_list, single.data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ParseAndConvertFrame);

}  // namespace

BENCHMARK_MAIN();
