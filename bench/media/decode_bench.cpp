// Software HEVC decoding through our Decoder beside bare libavcodec (the same
// codec settings: slice threads chosen by FFmpeg, low delay), on streams made
// by ffmpeg/libx265 at start-up: 1080p and 4K, 4:2:0 and 4:4:4.
//
// Each way keeps one open decoder per stream, as a session does. Every round
// feeds the whole stream (it starts with a keyframe) to both, picture by
// picture in alternating order (so a busy moment of the shared machine falls
// on both alike), and adds up per way the process CPU time (all threads), the
// wall time and the minor page faults (getrusage) of each call. Round 0
// opens the decoders and fills FFmpeg's buffer pools and is not counted. The
// summary gives, per stream, the min / median / max over the rounds of the
// ratio ours / libavcodec, and the page faults per picture in steady state.
//
//   media_decode_bench [--rounds=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "support/hevc_streams.h"
#include "rounds.h"
#include "vt/media/decoder.h"

namespace {

using vt::media::bench::rounds_arg;
using vt::media::bench::Spread;
using vt::media::bench::spread;
using vt::media::testing::Bytes;
using Clock = std::chrono::steady_clock;

struct Stream {
  std::string name;
  std::vector<Bytes> units;
};

struct Run {
  double cpu_ms = 0;   // per picture, all threads
  double wall_ms = 0;  // per picture
  double faults = 0;   // minor page faults per picture
};

std::map<std::string, std::vector<Run>> g_runs;  // "way/stream" -> one run per round

struct Usage {
  double cpu_s;
  long minflt;
  Clock::time_point at;
};

Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime) + s(u.ru_stime), u.ru_minflt, Clock::now()};
}

// Our decoder, as the decode loop uses it.
class Ours {
 public:
  bool open() {
    vt::media::DecoderConfig config;
    config.backends = {vt::media::HwBackend::Software};
    auto d = vt::media::Decoder::open(config);
    if (d) decoder_.emplace(std::move(*d));
    return decoder_.has_value();
  }
  // Pictures out of one access unit (the planes are dropped at once, as a
  // renderer drops the previous picture), negative on failure.
  int decode(const Bytes& unit, int64_t pts) {
    auto frames = decoder_->decode_video_packet(unit, pts);
    if (!frames) return -1;
    benchmark::DoNotOptimize(frames->data());
    return static_cast<int>(frames->size());
  }

 private:
  std::optional<vt::media::Decoder> decoder_;
};

// libavcodec alone with the same settings.
class Bare {
 public:
  ~Bare() {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
  }
  bool open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    ctx_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (ctx_ == nullptr || packet_ == nullptr || frame_ == nullptr) return false;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 0;
    ctx_->thread_type = FF_THREAD_SLICE;
    return avcodec_open2(ctx_, codec, nullptr) == 0;
  }
  int decode(const Bytes& unit, int64_t pts) {
    if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return -1;
    std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->pts = packet_->dts = pts;
    int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return -1;
    int pictures = 0;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ++pictures;
      benchmark::DoNotOptimize(frame_->data[0]);
      av_frame_unref(frame_);
    }
    return pictures;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The open decoders of the stream being measured (one stream's at a time).
struct Open {
  const Stream* stream = nullptr;
  std::optional<Ours> ours;
  std::optional<Bare> bare;
};
Open g_open;

void decode_round(benchmark::State& st, const Stream* s) {
  if (g_open.stream != s) {
    g_open.ours.reset();
    g_open.bare.reset();
    g_open.stream = s;
    g_open.ours.emplace();
    g_open.bare.emplace();
    if (!g_open.ours->open() || !g_open.bare->open()) {
      st.SkipWithError("no decoder");
      return;
    }
  }
  for (auto _ : st) {
    Run sum[2];  // 0 ours, 1 libavcodec
    int pictures[2] = {0, 0};
    auto call = [&](int way, std::size_t i) {
      Usage u0 = usage_now();
      int n = way == 0 ? g_open.ours->decode(s->units[i], static_cast<int64_t>(i))
                       : g_open.bare->decode(s->units[i], static_cast<int64_t>(i));
      Usage u1 = usage_now();
      pictures[way] += n < 0 ? 0 : n;
      sum[way].cpu_ms += (u1.cpu_s - u0.cpu_s) * 1000;
      sum[way].wall_ms += std::chrono::duration<double, std::milli>(u1.at - u0.at).count();
      sum[way].faults += static_cast<double>(u1.minflt - u0.minflt);
    };
    for (std::size_t i = 0; i < s->units.size(); ++i) {
      int first = static_cast<int>(i % 2);
      call(first, i);
      call(1 - first, i);
    }
    st.SetIterationTime((sum[0].wall_ms + sum[1].wall_ms) / 1000);
    if (pictures[0] != static_cast<int>(s->units.size()) || pictures[1] != pictures[0]) {
      st.SkipWithError("pictures missing");
      return;
    }
    for (int way = 0; way < 2; ++way) {
      double n = static_cast<double>(pictures[way]);
      Run r{sum[way].cpu_ms / n, sum[way].wall_ms / n, sum[way].faults / n};
      g_runs[std::string(way == 0 ? "ours/" : "libavcodec/") + s->name].push_back(r);
    }
    st.counters["ratio_cpu"] = sum[0].cpu_ms / sum[1].cpu_ms;
    st.counters["faults_per_picture_ours"] = sum[0].faults / pictures[0];
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = rounds_arg(argc, argv, 7);
  av_log_set_level(AV_LOG_ERROR);
  vt::media::ffmpeg_set_log_level(AV_LOG_ERROR);
  vt::media::testing::TempDir dir;
  struct Spec {
    const char* name;
    int w, h, frames;
    const char* pix_fmt;
  };
  std::vector<Stream> streams;
  for (Spec sp : {Spec{"1080p-420", 1920, 1080, 60, "yuv420p"}, Spec{"1080p-444", 1920, 1080, 60, "yuv444p"},
                  Spec{"4K-420", 3840, 2160, 24, "yuv420p"}, Spec{"4K-444", 3840, 2160, 24, "yuv444p"}}) {
    auto path = dir.path() / (std::string(sp.name) + ".hevc");
    vt::media::testing::StreamSpec spec{.width = sp.w, .height = sp.h, .frames = sp.frames, .keyint = 30,
                                        .pix_fmt = sp.pix_fmt};
    if (!vt::media::testing::make_hevc(path, spec)) {
      std::fprintf(stderr, "could not make the %s stream (ffmpeg with libx265 needed)\n", sp.name);
      return 1;
    }
    streams.push_back(
        {sp.name, vt::media::testing::split_access_units(vt::media::testing::read_bytes(path).value_or(Bytes{}))});
  }
  for (const auto& s : streams) {
    for (int r = 0; r <= rounds; ++r) {
      benchmark::RegisterBenchmark(fmt::format("decode/{}/round:{}", s.name, r).c_str(), decode_round, &s)
          ->Iterations(1)
          ->UseManualTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_open.ours.reset();
  g_open.bare.reset();

  std::printf("\nours / libavcodec, %d rounds (software, slice threads, low delay): min / median / max\n", rounds);
  std::printf("%-10s %-22s %-22s %-12s %-12s %s\n", "stream", "CPU ratio", "wall ratio", "CPU ms ours", "CPU ms bare",
              "faults/picture ours | bare (median)");
  for (const auto& s : streams) {
    auto& o = g_runs["ours/" + s.name];
    auto& b = g_runs["libavcodec/" + s.name];
    if (o.size() < 2 || b.size() != o.size()) continue;
    std::vector<double> cpu, wall, cpu_o, cpu_b, flt_o, flt_b;
    for (std::size_t i = 1; i < o.size(); ++i) {  // round 0 is the warm-up
      cpu.push_back(o[i].cpu_ms / b[i].cpu_ms);
      wall.push_back(o[i].wall_ms / b[i].wall_ms);
      cpu_o.push_back(o[i].cpu_ms);
      cpu_b.push_back(b[i].cpu_ms);
      flt_o.push_back(o[i].faults);
      flt_b.push_back(b[i].faults);
    }
    Spread c = spread(cpu), w = spread(wall);
    std::printf("%-10s %.3f / %.3f / %.3f  %.3f / %.3f / %.3f  %-12.2f %-12.2f %.1f | %.1f\n", s.name.c_str(), c.min,
                c.median, c.max, w.min, w.median, w.max, spread(cpu_o).median, spread(cpu_b).median,
                spread(flt_o).median, spread(flt_b).median);
  }
  return 0;
}
