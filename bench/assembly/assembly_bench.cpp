// Fragments per second through the frame assembler for a 1080p60 stream at
// 20 Mbit/s (keyframe every 2 s), at 1% and 10% random loss, with 4 parity
// groups per frame and the viewer's requests answered after a 4 ms round trip.
// The stream's own rate is about 2,300 fragments a second (data and parity);
// the assembler should take at least 50 times that on one core.
//
// Counters: fragments/s (items_per_second), x_stream (that rate over the
// stream's), peak_held_MiB (payload held at the worst moment), peak_frames
// (frames pending at the worst moment), delivered (share of frames handed out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <vector>

#include "vt/client/assembler.h"
#include "vt/proto/media.h"

namespace {

using vt::base::SessionTime;
using vt::client::Assembler;
using vt::proto::Bytes;
using vt::proto::VideoFragment;

constexpr double kFps = 60;
constexpr double kBitrate = 20e6;
constexpr std::size_t kFragmentBytes = 1200;
constexpr uint8_t kParityGroups = 4;
constexpr int kFrames = 600;  // 10 s of stream per iteration
constexpr int kKeyint = 120;
constexpr double kRtt = 0.004;

struct Frame {
  std::vector<VideoFragment> fragments;  // data, then parity
};

// A frame payload in the host's layout: a NAL list (3 parameter sets on keyframes), then
// length-prefixed NAL units filling `size` bytes.
Bytes make_payload(std::size_t size, bool keyframe, std::mt19937& rng) {
  vt::proto::SinglePayload body;
  if (keyframe) body.nal_list = {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)};
  const std::size_t data = size > 4 ? size - 4 : 0;
  body.data.resize(size);
  body.data[0] = static_cast<uint8_t>(data >> 24);
  body.data[1] = static_cast<uint8_t>(data >> 16);
  body.data[2] = static_cast<uint8_t>(data >> 8);
  body.data[3] = static_cast<uint8_t>(data);
  for (std::size_t i = 4; i < size; ++i) body.data[i] = static_cast<uint8_t>(rng());
  return vt::proto::encode_media_body(body);
}

const std::vector<Frame>& stream() {
  static const std::vector<Frame> frames = [] {
    std::mt19937 rng(42);
    std::vector<Frame> out;
    const double average = kBitrate / 8 / kFps;  // 41,667 bytes
    // Keyframes are 8x an inter frame; inter frames vary by +-30%.
    const double inter = average * kKeyint / (kKeyint - 1 + 8);
    std::uniform_real_distribution<double> spread(0.7, 1.3);
    for (int i = 0; i < kFrames; ++i) {
      const bool key = i % kKeyint == 0;
      const auto size = static_cast<std::size_t>(key ? inter * 8 : inter * spread(rng));
      const Bytes payload = make_payload(size, key, rng);
      Frame f;
      const std::size_t count = (payload.size() + kFragmentBytes - 1) / kFragmentBytes;
      for (std::size_t k = 0; k < count; ++k) {
        VideoFragment v;
        v.frame_id = static_cast<uint32_t>(i + 1);
        v.index = static_cast<uint16_t>(k);
        v.count = static_cast<uint16_t>(count);
        v.keyframe = key;
        v.parity_groups = kParityGroups;
        v.timestamp = static_cast<uint64_t>(i) * 16'666'667;
        const std::size_t from = k * kFragmentBytes;
        v.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(from),
                         payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), from + kFragmentBytes)));
        f.fragments.push_back(std::move(v));
      }
      for (uint8_t g = 0; g < kParityGroups && g < count; ++g) {
        std::vector<std::span<const uint8_t>> members;
        for (std::size_t k = g; k < count; k += kParityGroups) members.emplace_back(f.fragments[k].payload);
        VideoFragment p = f.fragments[0];
        p.parity = true;
        p.index = g;
        p.payload = vt::proto::make_parity_payload(members);
        f.fragments.push_back(std::move(p));
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return frames;
}

SessionTime at(double s) { return SessionTime{static_cast<int64_t>(s * 1e9)}; }

void BM_Assemble(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 1000.0;
  const auto& frames = stream();
  std::size_t per_pass = 0;
  for (const auto& f : frames) per_pass += f.fragments.size();

  uint64_t fragments = 0;
  uint64_t peak_held = 0;
  std::size_t peak_frames = 0;
  uint64_t delivered = 0;
  uint64_t sent = 0;
  std::mt19937 rng(7);
  std::bernoulli_distribution lost(loss);

  double busy = 0;  // seconds spent in the loop, for the multiple of the stream's rate
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    Assembler a;
    a.set_rtt(kRtt);
    struct Resend {
      double at;
      VideoFragment fragment;
    };
    std::deque<Resend> resends;
    double next_tick = 1.0;
    auto housekeeping = [&](double now) {
      for (auto& p : a.expire(at(now))) benchmark::DoNotOptimize(p), ++delivered;
      for (const auto& n : a.nack_list(at(now))) {
        const auto& f = frames[n.frame_id - 1].fragments;
        for (const auto& frag : f) {
          if (frag.parity) continue;
          if (!n.indices.empty() && !std::binary_search(n.indices.begin(), n.indices.end(), frag.index)) continue;
          if (lost(rng)) continue;
          VideoFragment copy = frag;
          copy.retransmission = true;
          resends.push_back(Resend{now + kRtt, std::move(copy)});
        }
      }
    };
    for (int i = 0; i < kFrames; ++i) {
      const double start = 1.0 + i / kFps;
      const auto& f = frames[static_cast<std::size_t>(i)].fragments;
      const double step = 0.8 / kFps / static_cast<double>(f.size());
      for (std::size_t k = 0; k < f.size(); ++k) {
        const double now = start + static_cast<double>(k) * step;
        while (!resends.empty() && resends.front().at <= now) {
          for (auto& p : a.insert_fragment(resends.front().fragment, at(now))) benchmark::DoNotOptimize(p), ++delivered;
          ++fragments;
          resends.pop_front();
        }
        if (now >= next_tick) {
          housekeeping(now);
          next_tick += 0.01;
        }
        ++sent;
        if (lost(rng)) continue;
        for (auto& p : a.insert_fragment(f[k], at(now))) benchmark::DoNotOptimize(p), ++delivered;
        ++fragments;
        peak_held = std::max(peak_held, a.held_bytes());
        peak_frames = std::max(peak_frames, a.pending_frames());
      }
    }
    housekeeping(1.0 + kFrames / kFps + 1.0);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  const double stream_rate = static_cast<double>(per_pass) / (kFrames / kFps);
  state.SetItemsProcessed(static_cast<int64_t>(fragments));
  state.counters["x_stream"] = busy > 0 ? static_cast<double>(fragments) / busy / stream_rate : 0;
  state.counters["peak_held_MiB"] = static_cast<double>(peak_held) / (1 << 20);
  state.counters["peak_frames"] = static_cast<double>(peak_frames);
  state.counters["delivered"] = static_cast<double>(delivered) / (static_cast<double>(state.iterations()) * kFrames);
  state.counters["stream_frag_per_s"] = stream_rate;
}

BENCHMARK(BM_Assemble)->Arg(10)->Arg(100)->ArgName("loss_permille")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
