// Packet-to-picture latency added by the client at 1080p60 on loopback.
//
// A small host loop of our own (the Selka test host's handshake and stream
// objects over a UDP socket on 127.0.0.1) plays the prepared 1080p60 stream
// (`benchmark_1080p60`: 20 Mbit/s, a keyframe a second, fragments of 1100
// bytes) at 60 frames per second to a real session with its runner. Every
// published picture carries its own timings (the frame knows when the
// datagram that completed it was handled; the runner notes when it took the
// frame, decoded it and published it), so the latency is measured where it
// happens:
//
//   latency  = picture in the slot − last fragment of its frame received
//   wait     = runner took the frame − last fragment received (session thread, channel, poll)
//   decode   = access unit to the decoder − picture out of the decoder (inside the runner)
//   publish  = picture out of the decoder − in the slot (FramePresented, DisplayFrame, swap)
//
// "Received" is when the session thread handled the datagram that completed
// the frame. For the whole road through the socket, the receive thread and
// the session's inbox, one more row starts when the host had handed the
// frame's last datagram (a parity fragment) to its socket.
//
// beside the pure decode time of the same frames: the same access units,
// decoded afterwards alone by a software `Decoder` in this thread, back to
// back and once more paced at 60 frames per second.
//
// Medians and 99th percentiles in milliseconds are printed as a table and as
// the counters of one Google Benchmark run. Flags: --seconds=N (default 10).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vt/client/memory_trust_store.h"
#include "vt/client/runner.h"
#include "vt/media/decoder.h"
#include "vt/selka_host/host_handshake.h"
#include "vt/selka_host/host_stream.h"
#include "vt/stream_fixtures/stream_source.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vt::proto::Bytes;

int g_seconds = 10;

class FixedIdentity final : public vt::crypto::IdentitySource {
 public:
  explicit FixedIdentity(vt::crypto::KeyPair key) : key_(key) {}
  std::expected<vt::crypto::KeyPair, std::string> identity() override { return key_; }

 private:
  vt::crypto::KeyPair key_;
};

// The host: one client, the prepared stream at 60 frames per second on an
// absolute schedule, the host's timers every 10 ms.
class BenchHost {
 public:
  explicit BenchHost(vt::fixtures::StreamSource source) : source_(std::move(source)) {
    key_ = *vt::crypto::generate_keypair();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) std::perror("bind");
    socklen_t len = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    vt::selka_host::HostOptions ho;
    ho.identity = key_;
    ho.paired_flag = true;
    handshake_ = std::make_unique<vt::selka_host::HostHandshake>(ho);
    vt::selka_host::StreamOptions so;
    so.width = 1920;
    so.height = 1080;
    so.kbps = 20000;
    so.fragment_size = source_.options().cut.fragment_payload_size;
    so.parity_groups = 6;  // about one group per 8 data fragments of an average frame
    stream_ = std::make_unique<vt::selka_host::HostStream>(*handshake_, so, [this](bool keyframe_wanted) {
      auto f = source_.next(now_ns(), keyframe_wanted);
      if (!f) return vt::selka_host::EncodedFrame{};
      std::lock_guard lock(sent_mutex_);
      sent_.push_back(f->access_unit);
      return vt::selka_host::EncodedFrame{f->access_unit->single_payload(), f->access_unit->keyframe, false};
    });
    thread_ = std::thread([this] { run(); });
  }
  ~BenchHost() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  const vt::crypto::KeyPair& key() const { return key_; }
  // The access unit of host frame `id` (ids count from 1, one per frame sent).
  std::shared_ptr<const vt::fixtures::AccessUnit> access_unit(uint32_t id) {
    std::lock_guard lock(sent_mutex_);
    if (id == 0 || id > sent_.size()) return nullptr;
    return sent_[id - 1];
  }

 // When the host had handed the last datagram of frame `id` to the socket.
  std::optional<Clock::time_point> sent(uint32_t id) {
    std::lock_guard lock(sent_mutex_);
    if (id >= sent_done_.size() || sent_done_[id] == Clock::time_point{}) return std::nullopt;
    return sent_done_[id];
  }

 private:
  uint64_t now_ns() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count()) +
           1'000'000'000ull;
  }
  void send(const Bytes& d) {
    if (d.empty() || !client_len_) return;
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), client_len_);
  }
  void run() {
    std::vector<uint8_t> buffer(65536);
    auto next_frame = Clock::now();
    auto next_tick = Clock::now();
    constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 60);
    while (!stop_) {
      auto now = Clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_frame, next_tick) - now);
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 5)));
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        if (n < 0) break;
        client_ = from;
        client_len_ = from_len;
        for (auto& out : stream_->receive(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                          now_ns())) {
          send(out);
        }
      }
      now = Clock::now();
      if (now >= next_tick) {
        next_tick = now + 10ms;
        for (auto& out : stream_->tick(now_ns())) send(out);
      }
      if (stream_->streaming() && now >= next_frame) {
        next_frame += kFrame;
        if (next_frame < now) next_frame = now + kFrame;  // fell behind: no burst of late frames
        for (auto& out : stream_->next_frame(now_ns())) send(out);
        const auto done = Clock::now();
        std::lock_guard lock(sent_mutex_);
        sent_done_.resize(stream_->frames_sent() + 1);
        sent_done_[stream_->frames_sent()] = done;  // frame ids count from 1, one per frame
      } else if (!stream_->streaming()) {
        next_frame = now;
      }
    }
  }

  vt::fixtures::StreamSource source_;
  vt::crypto::KeyPair key_;
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
  std::unique_ptr<vt::selka_host::HostHandshake> handshake_;
  std::unique_ptr<vt::selka_host::HostStream> stream_;
  Clock::time_point start_ = Clock::now();
  std::mutex sent_mutex_;
  std::vector<std::shared_ptr<const vt::fixtures::AccessUnit>> sent_;
  std::vector<Clock::time_point> sent_done_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0;
  double p99 = 0;
  double max = 0;
};
Figures figures(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  f.median = at(0.5);
  f.p99 = at(0.99);
  f.max = v.back();
  return f;
}

void BM_PacketToPicture(benchmark::State& state) {
  auto source = vt::fixtures::StreamSource::open(vt::fixtures::benchmark_1080p60());
  if (!source) {
    state.SkipWithError(source.error().c_str());
    return;
  }
  BenchHost host(std::move(*source));

  vt::client::RunnerConfig config;
  config.endpoints = {fmt::format("127.0.0.1:{}", host.port())};
  config.host_name = "bench host";
  config.device_name = "bench";
  config.backends = {vt::media::HwBackend::Software};
  config.identity = std::make_shared<FixedIdentity>(*vt::crypto::generate_keypair());
  auto trust = std::make_shared<vt::client::MemoryTrustStore>();
  trust->trust(host.key().public_key, "bench host");
  config.trust_store = trust;
  config.pinned_host_key = host.key().public_key;
  config.viewport = {1920, 1080};
  config.timing_log = 1 << 20;

  for (auto _ : state) {
    vt::client::SessionRunner runner = vt::client::spawn_session_runner(std::move(config), {});
    auto& shared = *runner.shared();
    // One second to settle (handshake, first keyframe), then the measured run.
    const auto started = Clock::now();
    while (shared.decoded.load() == 0 && Clock::now() - started < 10s) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    const uint64_t first_frames = shared.frames.load();
    const uint64_t first_decoded = shared.decoded.load();
    const auto measure_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    const auto measure_to = Clock::now();
    const uint64_t frames = shared.frames.load() - first_frames;
    const uint64_t decoded = shared.decoded.load() - first_decoded;
    vt::client::stop_session_runner(runner);

    std::vector<vt::client::FrameTiming> timings;
    for (const auto& t : *shared.timings.lock()) {
      if (t.received && *t.received >= measure_from && t.published <= measure_to) timings.push_back(t);
    }
    std::vector<double> latency, wait, decode, publish, from_host;
    for (const auto& t : timings) {
      if (auto sent = host.sent(t.frame_id)) from_host.push_back(ms(t.published - *sent));
      latency.push_back(ms(t.published - *t.received));
      wait.push_back(ms(t.taken - *t.received));
      decode.push_back(ms(t.decode_end - t.decode_start));
      publish.push_back(ms(t.published - t.decode_end));
    }

    // The same frames decoded alone: from the keyframe before the first
    // measured frame, timing only the measured ones; once back to back, once
    // paced at 60 frames per second as they arrive in a session.
    auto decode_alone = [&](bool paced) {
      std::vector<double> out;
      if (timings.empty()) return out;
      uint32_t from = timings.front().frame_id;
      while (from > 1 && !host.access_unit(from)->keyframe) --from;
      std::map<uint32_t, bool> measured;
      for (const auto& t : timings) measured[t.frame_id] = true;
      vt::media::DecoderConfig dc;
      dc.backends = {vt::media::HwBackend::Software};
      auto decoder = vt::media::Decoder::open(dc);
      if (!decoder) return out;
      auto slot = Clock::now();
      for (uint32_t id = from; id <= timings.back().frame_id; ++id) {
        auto au = host.access_unit(id);
        if (!au) break;
        Bytes bytes = au->annex_b();
        if (paced) {
          slot += std::chrono::nanoseconds(1'000'000'000 / 60);
          std::this_thread::sleep_until(slot);
        }
        const auto t0 = Clock::now();
        auto decoded = decoder->decode_video_packet(bytes, id);
        const auto t1 = Clock::now();
        if (!decoded) break;
        if (measured.contains(id)) out.push_back(ms(t1 - t0));
      }
      return out;
    };
    std::vector<double> pure = decode_alone(false);
    std::vector<double> paced = decode_alone(true);

    const auto fl = figures(latency), fw = figures(wait), fd = figures(decode), fp = figures(publish),
               fpure = figures(pure), fpaced = figures(paced), fhost = figures(from_host);
    state.SetIterationTime(std::chrono::duration<double>(measure_to - measure_from).count());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["pictures"] = static_cast<double>(decoded);
    state.counters["measured"] = static_cast<double>(timings.size());
    state.counters["latency_med_ms"] = fl.median;
    state.counters["latency_p99_ms"] = fl.p99;
    state.counters["decode_med_ms"] = fd.median;
    state.counters["decode_p99_ms"] = fd.p99;
    state.counters["pure_decode_med_ms"] = fpure.median;
    state.counters["pure_decode_p99_ms"] = fpure.p99;
    state.counters["paced_decode_med_ms"] = fpaced.median;

    std::printf("\n1080p60 on loopback, %d s: %llu frames received, %llu pictures published, %zu measured\n",
                g_seconds, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(decoded),
                timings.size());
    std::printf("%-48s %9s %9s %9s\n", "ms", "median", "p99", "max");
    auto row = [](const char* name, const Figures& f) {
      std::printf("%-48s %9.3f %9.3f %9.3f\n", name, f.median, f.p99, f.max);
    };
    row("packet to picture (last fragment -> published)", fl);
    row("  wait (last fragment -> runner took the frame)", fw);
    row("  decode in the runner", fd);
    row("  publish (picture out -> in the slot)", fp);
    row("host sent the frame's last datagram -> published", fhost);
    row("pure decode of the same frames, alone", fpure);
    row("pure decode, alone, paced at 60 fps", fpaced);
    std::fflush(stdout);
  }
}

}  // namespace

BENCHMARK(BM_PacketToPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) g_seconds = std::max(1, std::stoi(a.substr(10)));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
