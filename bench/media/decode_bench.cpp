// Frames per second decoded in software for a 1080p and a 4K stream made by
// ffmpeg/libx265 at start-up, three ways, in the same run:
//   wrapper     our Decoder (shim, back-end walk, planes copied out)
//   libavcodec  send/receive on a bare codec context with the same settings
//   ffmpeg      `ffmpeg -benchmark` decoding the stream to null with the same
//               threading (slice threads, low delay); its rtime is the time
//   ffmpeg-default  the same with ffmpeg's default frame threading (for scale)
// The summary prints what the wrapper costs over ffmpeg and over libavcodec.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <sys/resource.h>
#include <map>
#include <string>

#include "support/hevc_streams.h"
#include "vt/media/decoder.h"

namespace {

using vt::media::testing::Bytes;
using Clock = std::chrono::steady_clock;

struct Stream {
  std::string name;
  std::filesystem::path path;
  std::vector<Bytes> units;
};

std::map<std::string, double> g_fps;  // "kind/stream" -> frames per second of the best iteration

// Each way's fastest round (the machine may be shared, so the best run is the
// fairest figure).
std::map<std::string, std::vector<double>> g_unit_ms;  // stream -> time of each decode_video_packet call, ms
std::map<std::string, double> g_cpu_ms;  // "kind/stream" -> least CPU time (all threads) per frame, ms

void record(benchmark::State& st, const std::string& key, std::size_t frames, double best_seconds,
            double cpu_seconds) {
  double fps = static_cast<double>(frames) / best_seconds;
  double cpu_ms = cpu_seconds * 1000 / static_cast<double>(frames);
  st.counters["fps"] = fps;
  st.counters["cpu_ms_per_frame"] = cpu_ms;
  g_fps[key] = std::max(g_fps[key], fps);
  auto it = g_cpu_ms.find(key);
  g_cpu_ms[key] = it == g_cpu_ms.end() ? cpu_ms : std::min(it->second, cpu_ms);
}

// User + system time of this process, all threads.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void wrapper(benchmark::State& st, const Stream* s) {
  double best = 1e9;
  double cpu = 0;
  for (auto _ : st) {
    double c0 = process_cpu_seconds();
    auto t0 = Clock::now();
    vt::media::DecoderConfig config;
    config.backends = {vt::media::HwBackend::Software};
    auto decoder = vt::media::Decoder::open(config);
    if (!decoder) {
      st.SkipWithError("no decoder");
      return;
    }
    std::size_t pictures = 0;
    for (std::size_t i = 0; i < s->units.size(); ++i) {
      auto u0 = Clock::now();
      auto frames = decoder->decode_video_packet(s->units[i], static_cast<int64_t>(i));
      g_unit_ms[s->name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - u0).count());
      if (!frames) {
        st.SkipWithError("decode failed");
        return;
      }
      pictures += frames->size();
      benchmark::DoNotOptimize(frames->data());
    }
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(t);
    best = std::min(best, t);
    cpu = process_cpu_seconds() - c0;
    if (pictures != s->units.size()) st.SkipWithError("pictures missing");
  }
  record(st, "wrapper/" + s->name, s->units.size(), best, cpu);
}

void libavcodec(benchmark::State& st, const Stream* s) {
  double best = 1e9;
  double cpu = 0;
  for (auto _ : st) {
    double c0 = process_cpu_seconds();
    auto t0 = Clock::now();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t pictures = 0;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
      for (std::size_t i = 0; i < s->units.size(); ++i) {
        av_new_packet(pkt, static_cast<int>(s->units[i].size()));
        std::memcpy(pkt->data, s->units[i].data(), s->units[i].size());
        pkt->pts = pkt->dts = static_cast<int64_t>(i);
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
          ++pictures;
          av_frame_unref(frame);
        }
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(t);
    best = std::min(best, t);
    cpu = process_cpu_seconds() - c0;
    if (pictures != s->units.size()) st.SkipWithError("pictures missing");
  }
  record(st, "libavcodec/" + s->name, s->units.size(), best, cpu);
}

struct CliTimes {
  double rtime = -1;
  double cpu = 0;  // utime + stime
};

// Runs ffmpeg -benchmark and returns its times in seconds (rtime negative on failure).
CliTimes ffmpeg_rtime(const Stream& s, bool same_threading) {
  std::string cmd = fmt::format("ffmpeg -nostdin -hide_banner -nostats -benchmark {} -i '{}' -f null - 2>&1",
                                same_threading ? "-threads 0 -thread_type slice -flags low_delay" : "",
                                s.path.string());
  FILE* p = popen(cmd.c_str(), "r");
  CliTimes t;
  if (p == nullptr) return t;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (const char* r = std::strstr(line, "rtime=")) t.rtime = std::strtod(r + 6, nullptr);
    if (const char* u = std::strstr(line, "utime=")) t.cpu += std::strtod(u + 6, nullptr);
    if (const char* k = std::strstr(line, "stime=")) t.cpu += std::strtod(k + 6, nullptr);
  }
  pclose(p);
  return t;
}

void ffmpeg_cli(benchmark::State& st, const Stream* s, bool same_threading) {
  double best = 1e9;
  double cpu = 0;
  for (auto _ : st) {
    CliTimes t = ffmpeg_rtime(*s, same_threading);
    if (t.rtime <= 0) {
      st.SkipWithError("ffmpeg failed");
      return;
    }
    st.SetIterationTime(t.rtime);
    best = std::min(best, t.rtime);
    cpu = t.cpu;
  }
  record(st, std::string(same_threading ? "ffmpeg/" : "ffmpeg-default/") + s->name, s->units.size(), best, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  vt::media::ffmpeg_set_log_level(AV_LOG_ERROR);
  vt::media::testing::TempDir dir;
  std::vector<Stream> streams;
  struct Spec {
    const char* name;
    int w, h, frames;
  };
  for (Spec sp : {Spec{"1080p", 1920, 1080, 120}, Spec{"4K", 3840, 2160, 60}}) {
    Stream s;
    s.name = sp.name;
    s.path = dir.path() / (s.name + ".hevc");
    vt::media::testing::StreamSpec spec{.width = sp.w, .height = sp.h, .frames = sp.frames, .keyint = 60};
    if (!vt::media::testing::make_hevc(s.path, spec)) {
      std::fprintf(stderr, "could not make the %s stream (ffmpeg with libx265 needed)\n", sp.name);
      return 1;
    }
    s.units = vt::media::testing::split_access_units(vt::media::testing::read_bytes(s.path).value_or(Bytes{}));
    streams.push_back(std::move(s));
  }
  // Rounds interleave the three ways so that a busy moment of the machine
  // does not fall on one of them only; the summary takes each way's best round.
  const int rounds = 8;
  for (const auto& s : streams) {
    for (int r = 1; r <= rounds; ++r) {
      auto name = [&](const char* kind) { return fmt::format("{}/{}/round:{}", kind, s.name, r); };
      benchmark::RegisterBenchmark(name("wrapper").c_str(), wrapper, &s)->Iterations(1)->UseManualTime();
      benchmark::RegisterBenchmark(name("libavcodec").c_str(), libavcodec, &s)->Iterations(1)->UseManualTime();
      benchmark::RegisterBenchmark(name("ffmpeg").c_str(), ffmpeg_cli, &s, true)->Iterations(1)->UseManualTime();
      if (r <= 2) {
        benchmark::RegisterBenchmark(name("ffmpeg-default").c_str(), ffmpeg_cli, &s, false)
            ->Iterations(1)
            ->UseManualTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nSummary, best rounds (software decoding, same threading: slice threads, low delay)\n");
  for (const auto& s : streams) {
    double ours = g_fps["wrapper/" + s.name];
    double bare = g_fps["libavcodec/" + s.name];
    double cli = g_fps["ffmpeg/" + s.name];
    double dflt = g_fps["ffmpeg-default/" + s.name];
    if (ours <= 0 || cli <= 0 || bare <= 0) continue;
    std::printf("%-6s wrapper %7.1f fps | libavcodec %7.1f fps | ffmpeg %7.1f fps (default threading %7.1f fps)\n",
                s.name.c_str(), ours, bare, cli, dflt);
    std::printf("%-6s wrapper cost over ffmpeg %+.1f%%, over libavcodec %+.1f%% (wall time; goal: under 5%% over ffmpeg)\n",
                s.name.c_str(), (cli / ours - 1) * 100, (bare / ours - 1) * 100);
    double cpu_ours = g_cpu_ms["wrapper/" + s.name], cpu_bare = g_cpu_ms["libavcodec/" + s.name];
    double cpu_cli = g_cpu_ms["ffmpeg/" + s.name];
    std::printf("%-6s CPU per frame: wrapper %.2f ms | libavcodec %.2f ms | ffmpeg %.2f ms: wrapper %+.1f%% over ffmpeg, "
                "%+.1f%% over libavcodec\n",
                s.name.c_str(), cpu_ours, cpu_bare, cpu_cli, (cpu_ours / cpu_cli - 1) * 100,
                (cpu_ours / cpu_bare - 1) * 100);
  }
  std::printf("\nOne access unit in, its picture out (decode_video_packet, all rounds)\n");
  for (const auto& s : streams) {
    auto v = g_unit_ms[s.name];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
    std::printf("%-6s median %.2f ms, 99th percentile %.2f ms (%zu pictures)\n", s.name.c_str(), at(0.5), at(0.99),
                v.size());
  }
  return 0;
}
