// A 1080p60 stream at 20 Mbit/s through the frame assembler over a lossy
// link, with the viewer and the host each doing what theirs do:
//
// - the host sends a frame every 1/60 s, its fragments paced over 80 % of the
//   frame interval, with 4 parity groups per frame and a keyframe every 2 s;
//   it answers a request for fragments or a whole frame by sending them again,
//   answers every report with an echo of its time, and makes its next frame a
//   keyframe when a report asks for one;
// - the viewer hands every fragment to the assembler as it arrives and then
//   sends the requests due and, when the assembler wants a keyframe, a report
//   that asks for one (at once, repeated quickly until the host echoes it, then
//   calmly), and runs the assembler's timers at its deadlines and on a 100 ms
//   tick, as the connection does;
// - every datagram, both ways, is lost with the same probability (1, 5 and
//   10 %); the round trip is 4 ms.
//
// What a user sees: `shown` (share of the frames sent that reached the
// screen) and `frozen_ms` (the longest time without a new picture, over every
// run of the benchmark). A frame built on one that never arrived must never be
// shown (it would decode into a broken picture): the benchmark fails if one is.
//
// Speed: fragments/s (items_per_second) through the whole simulation, and
// x_stream, that rate (on this thread's processor time) over the stream's own
// (about 2,300 fragments a second);
// the assembler should take at least 50 times the stream on one core.
// Memory: peak_held_MiB (payload held at the worst moment), peak_frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "vt/client/assembler.h"
#include "vt/proto/media.h"

namespace {

using vt::base::SessionTime;
using vt::client::Assembler;
using vt::client::NackRequest;
using vt::proto::Bytes;
using vt::proto::VideoFragment;

constexpr double kFps = 60;
constexpr double kBitrate = 20e6;
constexpr std::size_t kFragmentBytes = 1200;
constexpr uint8_t kParityGroups = 4;
constexpr int kFrames = 600;  // 10 s of stream per run
constexpr int kKeyint = 120;
constexpr int kInterTemplates = 64;
constexpr double kRtt = 0.004;
constexpr double kTick = 0.1;        // the connection's periodic tick
constexpr std::size_t kHistory = 120;  // frames the host keeps to answer requests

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

// The fragments of one frame (data, then parity); the frame id, keyframe flag
// and timestamp are written in when the frame is sent.
std::vector<VideoFragment> cut(const Bytes& payload) {
  std::vector<VideoFragment> out;
  const std::size_t count = (payload.size() + kFragmentBytes - 1) / kFragmentBytes;
  for (std::size_t k = 0; k < count; ++k) {
    VideoFragment v;
    v.index = static_cast<uint16_t>(k);
    v.count = static_cast<uint16_t>(count);
    v.parity_groups = kParityGroups;
    const std::size_t from = k * kFragmentBytes;
    v.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(from),
                     payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), from + kFragmentBytes)));
    out.push_back(std::move(v));
  }
  for (uint8_t g = 0; g < kParityGroups && g < count; ++g) {
    std::vector<std::span<const uint8_t>> members;
    for (std::size_t k = g; k < count; k += kParityGroups) members.emplace_back(out[k].payload);
    VideoFragment p = out[0];
    p.parity = true;
    p.index = g;
    p.payload = vt::proto::make_parity_payload(members);
    out.push_back(std::move(p));
  }
  return out;
}

// The encoder's output: one keyframe (8 times an inter frame) and inter frames
// of +-30 % around the average, reused frame after frame.
struct Encoded {
  std::vector<VideoFragment> key;
  std::vector<std::vector<VideoFragment>> inter;
};

Encoded& encoded() {
  static Encoded e = [] {
    std::mt19937 rng(42);
    const double average = kBitrate / 8 / kFps;  // 41,667 bytes
    const double inter = average * kKeyint / (kKeyint - 1 + 8);
    std::uniform_real_distribution<double> spread(0.7, 1.3);
    Encoded out;
    out.key = cut(make_payload(static_cast<std::size_t>(inter * 8), true, rng));
    for (int i = 0; i < kInterTemplates; ++i) {
      out.inter.push_back(cut(make_payload(static_cast<std::size_t>(inter * spread(rng)), false, rng)));
    }
    return out;
  }();
  return e;
}

SessionTime at(double s) { return SessionTime{static_cast<int64_t>(std::llround(s * 1e9))}; }

// What one run gave.
struct RunResult {
  uint64_t sent_frames = 0;
  uint64_t shown = 0;
  uint64_t broken = 0;  // shown although built on a frame that was never shown
  double frozen = 0;    // longest time without a new picture, seconds
  uint64_t fragments = 0;
  uint64_t sent_fragments = 0;
  uint64_t peak_held = 0;
  std::size_t peak_frames = 0;
  uint64_t keyframes = 0;
};

class Run {
 public:
  Run(double loss, uint64_t seed) : loss_(loss), rng_(seed) { assembler_.set_rtt(kRtt); }

  RunResult go() {
    const double end = 1.0 + kFrames / kFps;
    double next_tick = 1.0;
    int frame = 0;
    std::size_t fragment = 0;
    for (;;) {
      // The next thing to happen: a fragment the host sends, a datagram that
      // arrives (either way), or a timer of the viewer.
      double t_send = frame < kFrames ? frame_start(frame) + static_cast<double>(fragment) * pace_ : 1e9;
      double t_down = down_.empty() ? 1e9 : down_.top().at;
      double t_up = up_.empty() ? 1e9 : up_.top().at;
      double t_view = std::min(next_tick, deadline_.value_or(1e9));
      const double now = std::min({t_send, t_down, t_up, t_view});
      if (now > end + 1.0) break;
      if (now == t_send) {
        if (fragment == 0) start_frame(frame);
        host_send(Flight{0, 0, current_id_, current_key_, current_template_, static_cast<uint16_t>(fragment), false},
                  now);
        ++result_.sent_fragments;
        if (++fragment == current().size()) {
          fragment = 0;
          ++frame;
        }
      } else if (now == t_down) {
        Flight f = down_.top();
        down_.pop();
        arrive(f, now);
      } else if (now == t_up) {
        Up u = up_.top();
        up_.pop();
        host_receive(u, now);
      } else if (now == next_tick) {
        next_tick += kTick;
        show(assembler_.expire(at(now)), now);
        send_nacks(now);
        send_report(now);
      } else {
        deadline_.reset();
        send_nacks(now);
        show(assembler_.expire(at(now)), now);
        if (assembler_.need_sync() && report_due(now)) send_report(now);
      }
    }
    result_.frozen = std::max(result_.frozen, end - last_shown_at_.value_or(1.0));
    return result_;
  }

 private:
  // A datagram host to viewer: a fragment of frame `id` (a template's fragment
  // with the frame's header), or the echo of a report.
  struct Flight {
    double at = 0;
    uint64_t seq = 0;
    uint32_t id = 0;
    bool key = false;
    uint16_t templ = 0;
    uint16_t index = 0;  // position in the template (data, then parity)
    bool retransmission = false;
    bool echo = false;
    double echo_of = 0;
    bool operator>(const Flight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  // A datagram viewer to host: a request, or a report.
  struct Up {
    double at = 0;
    uint64_t seq = 0;
    std::optional<NackRequest> nack;
    bool keyframe_request = false;
    double report_time = 0;
    bool operator>(const Up& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Sent {
    bool key = false;
    uint16_t templ = 0;
  };

  static double frame_start(int i) { return 1.0 + i / kFps; }
  bool lost() { return std::bernoulli_distribution(loss_)(rng_); }
  std::vector<VideoFragment>& fragments_of(bool key, uint16_t templ) {
    return key ? encoded().key : encoded().inter[templ];
  }
  std::vector<VideoFragment>& current() { return fragments_of(current_key_, current_template_); }

  void start_frame(int i) {
    current_id_ = static_cast<uint32_t>(i + 1);
    current_key_ = keyframe_wanted_ || since_key_ >= kKeyint;
    if (current_key_) {
      keyframe_wanted_ = false;
      since_key_ = 0;
      ++result_.keyframes;
    }
    ++since_key_;
    current_template_ = static_cast<uint16_t>(i % kInterTemplates);
    sent_[current_id_] = Sent{current_key_, current_template_};
    if (sent_.size() > kHistory) sent_.erase(sent_.begin());
    pace_ = 0.8 / kFps / static_cast<double>(current().size());
    ++result_.sent_frames;
  }

  // The viewer's side.
  void arrive(const Flight& f, double now) {
    if (f.echo) {
      if (last_due_report_ && f.echo_of == *last_due_report_) report_acked_ = true;
      return;
    }
    VideoFragment& v = fragments_of(f.key, f.templ)[f.index];
    v.frame_id = f.id;
    v.keyframe = f.key;
    v.timestamp = static_cast<uint64_t>(f.id) * 16'666'667;
    v.retransmission = f.retransmission;
    show(assembler_.insert_fragment(v, at(now)), now);
    ++result_.fragments;
    result_.peak_held = std::max(result_.peak_held, assembler_.held_bytes());
    result_.peak_frames = std::max(result_.peak_frames, assembler_.pending_frames());
    send_nacks(now);
    if (assembler_.need_sync() && report_due(now)) send_report(now);
  }

  void show(std::vector<vt::proto::MediaPayload> frames, double now) {
    for (const auto& p : frames) {
      benchmark::DoNotOptimize(p);
      if (!p.keyframe && (!last_shown_ || p.frame_id != *last_shown_ + 1)) ++result_.broken;
      last_shown_ = p.frame_id;
      if (last_shown_at_) result_.frozen = std::max(result_.frozen, now - *last_shown_at_);
      last_shown_at_ = now;
      ++result_.shown;
    }
  }

  void send_nacks(double now) {
    for (auto& n : assembler_.nack_list(at(now))) send_up(Up{0, 0, std::move(n), false, 0}, now);
    if (auto d = assembler_.next_deadline()) {
      const double t = static_cast<double>(d->count()) / 1e9;
      if (!deadline_ || t < *deadline_) deadline_ = std::max(t, now);
    }
  }

  bool report_due(double now) const {
    if (!assembler_.needs_keyframe(at(now))) return false;
    if (!last_due_report_) return true;
    // A keyframe handed out since the last request answered it: a new loss.
    if (assembler_.last_keyframe_id() != keyframe_at_due_report_) return true;
    const double interval = report_acked_ ? std::max(2.5 * kRtt, 0.5) : std::max(1.5 * kRtt + 0.02, 0.05);
    return now - *last_due_report_ >= interval;
  }

  void send_report(double now) {
    const bool due = report_due(now);
    if (due) {
      last_due_report_ = now;
      report_acked_ = false;
      keyframe_at_due_report_ = assembler_.last_keyframe_id();
    }
    send_up(Up{0, 0, std::nullopt, due, now}, now);
  }

  void send_up(Up u, double now) {
    if (lost()) return;
    u.at = now + kRtt / 2;
    u.seq = seq_++;
    up_.push(std::move(u));
  }

  // The host's side.
  void host_receive(const Up& u, double now) {
    if (!u.nack) {
      if (u.keyframe_request) keyframe_wanted_ = true;
      Flight echo;
      echo.echo = true;
      echo.echo_of = u.report_time;
      host_send(echo, now);
      return;
    }
    auto it = sent_.find(u.nack->frame_id);
    if (it == sent_.end()) return;
    const auto& frags = fragments_of(it->second.key, it->second.templ);
    for (std::size_t k = 0; k < frags.size(); ++k) {
      if (frags[k].parity && !u.nack->indices.empty()) continue;
      if (!u.nack->indices.empty() &&
          !std::binary_search(u.nack->indices.begin(), u.nack->indices.end(), frags[k].index)) {
        continue;
      }
      host_send(Flight{0, 0, u.nack->frame_id, it->second.key, it->second.templ, static_cast<uint16_t>(k), true},
                now);
    }
  }

  void host_send(Flight f, double now) {
    if (lost()) return;
    f.at = now + kRtt / 2;
    f.seq = seq_++;
    down_.push(f);
  }

  double loss_;
  std::mt19937_64 rng_;
  Assembler assembler_;
  RunResult result_;
  std::priority_queue<Flight, std::vector<Flight>, std::greater<>> down_;
  std::priority_queue<Up, std::vector<Up>, std::greater<>> up_;
  uint64_t seq_ = 0;
  std::optional<double> deadline_;
  std::optional<double> last_due_report_;
  bool report_acked_ = false;
  std::optional<uint32_t> keyframe_at_due_report_;
  std::optional<uint32_t> last_shown_;
  std::optional<double> last_shown_at_;
  // Host.
  bool keyframe_wanted_ = true;
  int since_key_ = 0;
  std::map<uint32_t, Sent> sent_;
  uint32_t current_id_ = 0;
  bool current_key_ = false;
  uint16_t current_template_ = 0;
  double pace_ = 0;
};

// This thread's processor time: the speed figure holds on a busy machine too.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_AssembleThroughLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 1000.0;
  encoded();
  RunResult total;
  double busy = 0;
  uint64_t seed = 1;
  for (auto _ : state) {
    const double began = thread_seconds();
    const RunResult r = Run(loss, seed++).go();
    busy += thread_seconds() - began;
    total.sent_frames += r.sent_frames;
    total.shown += r.shown;
    total.broken += r.broken;
    total.frozen = std::max(total.frozen, r.frozen);
    total.fragments += r.fragments;
    total.sent_fragments += r.sent_fragments;
    total.keyframes += r.keyframes;
    total.peak_held = std::max(total.peak_held, r.peak_held);
    total.peak_frames = std::max(total.peak_frames, r.peak_frames);
  }
  if (total.broken > 0) state.SkipWithError("a frame built on a lost one reached the screen");
  const double runs = static_cast<double>(state.iterations());
  const double stream_rate = static_cast<double>(total.sent_fragments) / runs / (kFrames / kFps);
  state.SetItemsProcessed(static_cast<int64_t>(total.fragments));
  state.counters["x_stream"] = busy > 0 ? static_cast<double>(total.fragments) / busy / stream_rate : 0;
  state.counters["shown"] = static_cast<double>(total.shown) / static_cast<double>(total.sent_frames);
  state.counters["frozen_ms"] = total.frozen * 1000;
  state.counters["keyframes_per_s"] = static_cast<double>(total.keyframes) / runs / (kFrames / kFps);
  state.counters["peak_held_MiB"] = static_cast<double>(total.peak_held) / (1 << 20);
  state.counters["peak_frames"] = static_cast<double>(total.peak_frames);
}

BENCHMARK(BM_AssembleThroughLoss)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->ArgName("loss_permille")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
