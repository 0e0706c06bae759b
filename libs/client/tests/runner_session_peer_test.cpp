// The session runner end to end: a real session against the Selka test host
// program on loopback (inside the test's network namespace). Pictures are
// decoded, acknowledged and published with the host's frame ids and look like
// the host's still; slow 4:4:4 decoding falls back to 4:2:0; the host's tone
// comes out of SDL's "disk" audio driver at its level and frequency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "support/fixed_identity.h"
#include "support/selka_host_process.h"
#include "vt/base/files.h"
#include "vt/client/memory_trust_store.h"
#include "vt/client/runner.h"
#include "vt/client/session.h"
#include "vt/media/audio.h"
#include "vt/media/picture.h"
#include "vt/stream_fixtures/opus_tone.h"
#include "vt/proto/media.h"
#include "vt/selka_host/host_server.h"
#include "vt/stream_fixtures/picture.h"
#include "support/fixture_rgba.h"
#include "vt/testing/wait.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using vt::testing::wait_until;
using testing::rgba_of;
using testing::key_arg;
using testing::FixedIdentity;
using testing::SelkaHostProcess;
using testing::test_key;

const crypto::KeyPair kRunnerClientKey = test_key(11);
const crypto::KeyPair kRunnerHostKey = test_key(12);

RunnerConfig config_for(const SelkaHostProcess& host) {
  RunnerConfig c;
  c.endpoints = {host.endpoint()};
  c.host_name = "Test host";
  c.device_name = "Runner test";
  c.backends = {media::HwBackend::Software};
  c.identity = std::make_shared<FixedIdentity>(kRunnerClientKey);
  auto trust = std::make_shared<MemoryTrustStore>();
  trust->trust(kRunnerHostKey.public_key, "Test host");
  c.trust_store = trust;
  c.pinned_host_key = kRunnerHostKey.public_key;
  c.viewport = {1280, 720};
  return c;
}

RepaintHook counting_hook(std::shared_ptr<std::atomic<int>> counter) {
  return std::make_shared<const std::function<void()>>([counter] { counter->fetch_add(1); });
}

// Every runner event that arrived so far.
std::vector<RunnerEvent> drain(SessionRunner& runner) {
  std::vector<RunnerEvent> out;
  while (auto e = runner.events().try_recv()) out.push_back(std::move(*e));
  return out;
}

template <typename T>
bool has_session_event(const std::vector<RunnerEvent>& events) {
  for (const auto& e : events) {
    if (auto* s = e.session_event(); s && s->is<T>()) return true;
  }
  return false;
}

struct StillCase {
  const char* name;
  bool chroma444;
  int width, height;
  friend void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerStill : public ::testing::TestWithParam<StillCase> {};

// Pictures decoded and published in order with the host's frame ids (the
// host counts from 1), each one acknowledged, and the last one close to the
// host's still picture.
TEST_P(RunnerStill, PublishedPicturesCarryTheFrameIdsAndShowTheStill) {
  const auto& c = GetParam();
  std::vector<std::string> args{"--bind", "127.0.0.1", "--key", key_arg(kRunnerHostKey), "--video", "still", "--size",
                                std::to_string(c.width) + "x" + std::to_string(c.height), "--fps", "30"};
  if (c.chroma444) args.push_back("--444");
  SelkaHostProcess host(args);
  ASSERT_TRUE(host.running());

  auto repaints = std::make_shared<std::atomic<int>>(0);
  RunnerConfig config = config_for(host);
  config.chroma444 = c.chroma444;
  config.timing_log = 64;
  SessionRunner runner = spawn_session_runner(std::move(config), counting_hook(repaints));
  auto& shared = *runner.shared();
  // (A picture is counted before its timing is logged: the wait takes both.)
  ASSERT_TRUE(wait_until([&] { return shared.decoded.load() >= 12 && shared.timings.lock()->size() >= 12; }, 60s))
      << shared.frames.load();

  auto picture = shared.latest_frame();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, static_cast<uint64_t>(c.width));
  EXPECT_EQ(picture->height, static_cast<uint64_t>(c.height));
  EXPECT_EQ(picture->chroma444, c.chroma444);
  EXPECT_EQ(picture->backend, media::HwBackend::Software);
  auto still = fixtures::still_picture(c.width, c.height, c.chroma444 ? fixtures::Chroma::Yuv444 : fixtures::Chroma::Yuv420);
  auto diff = media::compare_rgba_images(media::yuv_to_rgba(*picture), rgba_of(still));
  EXPECT_GT(diff.psnr, 30.0) << "mean " << diff.mean << " max " << int(diff.max);

  // Loopback loses nothing: the pictures are the host's frames 1, 2, 3, ... in order.
  // On a busy machine the stream may be started again (a start asked for twice
  // when the host was slow to answer); the new stream counts from 1 again.
  auto log = *shared.timings.lock();
  ASSERT_GE(log.size(), 12u);
  EXPECT_EQ(log.front().frame_id, 1u);
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i].frame_id == 1) continue;  // a restarted stream
    EXPECT_EQ(log[i].frame_id, log[i - 1].frame_id + 1) << i;
  }
  for (const auto& t : log) {
    ASSERT_TRUE(t.received);  // the connection stamped the frame
    EXPECT_LE(*t.received, t.decode_start);
    EXPECT_LE(t.decode_end, t.published);
  }
  // The stream starts at a keyframe; a busy machine may have the viewer ask for another.
  EXPECT_GE(shared.keyframes.load(), 1u);
  EXPECT_GE(repaints->load(), 12);

  auto events = drain(runner);
  EXPECT_TRUE(has_session_event<SessionEvent::HostReached>(events));
  EXPECT_TRUE(has_session_event<SessionEvent::StreamStarted>(events));
  for (const auto& e : events) EXPECT_FALSE(runner_event_text(e)) << *runner_event_text(e);

  stop_session_runner(runner);
  EXPECT_FALSE(runner.has_thread());
  // The session ends by itself after Close; the host hears its Goodbye.
  EXPECT_TRUE(host.wait_for_line("goodbye ", 60s));
}

INSTANTIATE_TEST_SUITE_P(Chroma, RunnerStill,
                         ::testing::Values(StillCase{"yuv420", false, 160, 96}, StillCase{"yuv444", true, 96, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// 4:4:4 pictures that decode slowly (a clock that makes every decode take
// 20 ms) make the runner ask the running session for 4:2:0 once; the session
// restarts the stream with the new parameters and the runner forwards that.
TEST(RunnerSession, SlowFourFourFourAsksTheSessionForFourTwoZero) {
  SelkaHostProcess host({"--bind", "127.0.0.1", "--key", key_arg(kRunnerHostKey), "--video", "still", "--size", "64x48",
                         "--fps", "60", "--444"});
  ASSERT_TRUE(host.running());
  RunnerConfig config = config_for(host);
  config.chroma444 = true;
  SessionConfig session_config = session_config_for(config);
  const StreamParams params = session_config.stream;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  RunnerSeams seams{[now] { return *now += 20ms; }, nullptr};
  SessionRunner runner = start_session_runner(spawn_session(std::move(session_config)), config.backends, params,
                                              std::nullopt, {}, 0, seams);
  std::vector<RunnerEvent> events;
  const StreamParams* restarted = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& e : drain(runner)) events.push_back(std::move(e));
        for (const auto& e : events) {
          if (auto* s = e.session_event()) {
            if (auto* r = s->get_if<SessionEvent::StreamRestarted>()) restarted = &r->params;
          }
        }
        return restarted != nullptr;
      },
      20s))
      << runner.shared()->decoded.load();
  int fallbacks = 0;
  for (const auto& e : events) fallbacks += e.is<RunnerEvent::ChromaFallback>();
  EXPECT_EQ(fallbacks, 1);
  EXPECT_GE(runner.shared()->decoded.load(), 35u);
  StreamParams expected = params;
  expected.chroma444 = false;
  EXPECT_EQ(*restarted, expected);
  stop_session_runner(runner);
}

// The Selka test host's server loop on a thread of this process, for what
// only in-process use can do (changing a frame on purpose).
class InProcessHost {
 public:
  explicit InProcessHost(selka_host::ServerOptions options) : options_(std::move(options)) {
    options_.key = kRunnerHostKey;
    thread_ = std::thread([this] {
      auto error = selka_host::run_host_server(options_, stop_, [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        if (line.rfind("listening ", 0) == 0) endpoint_ = line.substr(10);
        lines_.push_back(line);
      });
      if (error) {
        std::lock_guard lock(mutex_);
        lines_.push_back("error " + *error);
        failed_ = true;
      }
    });
    wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return !endpoint_.empty() || failed_;
        },
        5s);
  }
  ~InProcessHost() {
    stop_ = true;
    thread_.join();
  }
  std::string endpoint() {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }

 private:
  selka_host::ServerOptions options_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string endpoint_;
  bool failed_ = false;
  std::thread thread_;
};

// Points one slice header of a frame payload at a parameter set that does
// not exist: the decoder fails on that frame.
void break_slice_header(std::vector<uint8_t>& payload) {
  auto parsed = proto::parse_media_payload(proto::FrameFacts{}, payload);
  ASSERT_TRUE(parsed);
  const auto& data = std::get<proto::SinglePayload>(parsed->body).data;
  std::size_t at = payload.size() - data.size();  // the length-prefixed units end the payload
  std::size_t last = 0;
  while (at + 4 <= payload.size()) {
    const std::size_t len = (std::size_t{payload[at]} << 24) | (std::size_t{payload[at + 1]} << 16) |
                            (std::size_t{payload[at + 2]} << 8) | payload[at + 3];
    last = at + 4;
    at += 4 + len;
  }
  ASSERT_LT(last + 3, payload.size());
  payload[last + 2] = 0x80;
  payload[last + 3] = 0x01;
}

// A frame the decoder cannot decode: the runner drops its decoder, asks the
// session to restart the stream, and pictures come again from the next keyframe.
TEST(RunnerSession, DecoderErrorRestartsTheStream) {
  constexpr uint64_t kBroken = 5;
  selka_host::ServerOptions options;
  options.video = selka_host::VideoMode::Moving;
  options.width = 96;
  options.height = 64;
  options.fps = 30;
  options.frame_filter = [](uint64_t number, std::vector<uint8_t>& payload) {
    if (number == kBroken) break_slice_header(payload);
  };
  InProcessHost host(options);
  ASSERT_FALSE(host.endpoint().empty());

  RunnerConfig config;
  config.endpoints = {host.endpoint()};
  config.backends = {media::HwBackend::Software};
  config.identity = std::make_shared<FixedIdentity>(kRunnerClientKey);
  auto trust = std::make_shared<MemoryTrustStore>();
  trust->trust(kRunnerHostKey.public_key, "Test host");
  config.trust_store = trust;
  config.pinned_host_key = kRunnerHostKey.public_key;
  config.timing_log = 256;
  SessionRunner runner = spawn_session_runner(std::move(config), {});
  auto& shared = *runner.shared();

  std::vector<RunnerEvent> events;
  auto seen = [&](auto pred) {
    for (auto& e : drain(runner)) events.push_back(std::move(e));
    for (const auto& e : events) {
      if (pred(e)) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return seen([](const RunnerEvent& e) { return e.is<RunnerEvent::DecoderRestart>(); }); },
                       10s));
  const uint64_t before = shared.decoded.load();
  EXPECT_EQ(before, kBroken);  // host frames 1..5 (frame numbers 0..4)
  // (A picture is counted before its timing is logged: the wait takes both.)
  ASSERT_TRUE(wait_until(
      [&] { return shared.decoded.load() >= before + 5 && shared.timings.lock()->size() >= kBroken + 5; }, 60s));
  EXPECT_GE(shared.keyframes.load(), 2u);  // the stream came back with a keyframe
  // The session reset the stream and said so.
  EXPECT_TRUE(seen([](const RunnerEvent& e) {
    return e.session_event() && e.session_event()->is<SessionEvent::StreamRestarted>();
  }));

  // No picture of the broken frame (id 6) or of frames before the new keyframe was published.
  auto log = *shared.timings.lock();
  std::vector<uint32_t> ids;
  for (const auto& t : log) ids.push_back(t.frame_id);
  ASSERT_GE(ids.size(), kBroken + 5);
  for (uint32_t i = 0; i < kBroken; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_GT(ids[kBroken], kBroken + 1) << ::testing::PrintToString(ids);
  int restarts = 0;
  for (const auto& e : events) restarts += e.is<RunnerEvent::DecoderRestart>();
  EXPECT_EQ(restarts, 1);
  stop_session_runner(runner);
}

// The host's tone (440 Hz, peak 0.5) through the session's Opus decoding, the
// runner's push into the ring and SDL's "disk" driver.
TEST(RunnerSession, HostToneReachesTheAudioDevice) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-runner-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  {
    media::AudioOutput output = media::start_audio_output({.format = media::SampleFormat::F32, .rate = 48000,
                                                           .channels = 2});
    ASSERT_TRUE(wait_until([&] { return output.status()->lock()->running; }, 60s)) << output.status()->lock()->text;

    SelkaHostProcess host({"--bind", "127.0.0.1", "--key", key_arg(kRunnerHostKey), "--tone"});
    ASSERT_TRUE(host.running());
    RunnerConfig config = config_for(host);
    config.audio_ring = output.queue();
    config.audio = true;
    SessionRunner runner = spawn_session_runner(std::move(config), {});
    // About 1.5 s of sound: 75 packets of 20 ms.
    ASSERT_TRUE(wait_until([&] { return output.queue().pushes->load() >= 75; }, 60s))
        << output.queue().pushes->load();
    stop_session_runner(runner);
    std::this_thread::sleep_for(150ms);  // what is queued plays out
  }  // the output stops
  auto bytes = base::read_file(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(bytes);
  std::vector<float> samples(bytes->size() / sizeof(float));
  std::memcpy(samples.data(), bytes->data(), samples.size() * sizeof(float));

  // The longest stretch without silence (playback starts after 60 ms queued
  // and stops when the session ends), its edges left out.
  // A loaded machine may let the ring run dry now and then: the sound as a
  // whole must be there, and the longest stretch is measured.
  std::size_t best_from = 0, best_len = 0, from = 0, total = 0;
  const std::size_t frames = samples.size() / 2;
  for (std::size_t i = 0, quiet = 0; i <= frames; ++i) {
    const bool silent = i == frames || std::abs(samples[2 * i]) < 1e-6f;
    quiet = silent ? quiet + 1 : 0;
    if (quiet >= 8 || i == frames) {
      const std::size_t end = i + 1 - std::min(quiet, i + 1);
      if (end > from) total += end - from;
      if (end > from && end - from > best_len) best_from = from, best_len = end - from;
      from = i + 1;
    }
  }
  ASSERT_GT(total, 48000u / 2) << "less than half a second of sound";
  ASSERT_GT(best_len, 48000u / 10) << "no stretch of a tenth of a second";
  std::span<const float> stretch(samples.data() + 2 * (best_from + best_len / 10), 2 * (best_len * 8 / 10));
  for (int channel = 0; channel < 2; ++channel) {
    auto tone = fixtures::measure_tone(stretch, 2, channel);
    EXPECT_NEAR(tone.frequency_hz, 440.0, 440.0 * 0.01) << channel;
    EXPECT_NEAR(tone.level, 0.5, 0.5 * 0.05) << channel;
  }
}

}  // namespace
}  // namespace vt::client
