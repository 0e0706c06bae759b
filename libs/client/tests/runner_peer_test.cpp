// The session runner over a session of the test's own (the channels of a real
// `SessionHandle`, events fed by hand) with real x265 frames: decoding,
// publishing with acknowledgements, the 4:4:4 guard through a slow clock,
// decoder errors and missing decoders, sound into the ring, forwarding, stop.
#include <gtest/gtest.h>

#include "vt/testing/threads.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vt/client/runner.h"
#include "vt/media/picture.h"
#include "vt/stream_fixtures/hevc_encoder.h"
#include "vt/stream_fixtures/stream_source.h"
#include "support/fixture_rgba.h"
#include "vt/testing/wait.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using vt::testing::wait_until;
using testing::rgba_of;
using EncodedUnit = fixtures::AccessUnit;  // test::AccessUnit is another tests' type
using fixtures::Chroma;

proto::Bytes annex_b(const std::vector<proto::Bytes>& nals) {
  proto::Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// What the session would hand up for an access unit.
VideoFrame frame_of(const EncodedUnit& au, uint32_t frame_id) {
  VideoFrame f;
  f.units.push_back(VideoUnit{annex_b(au.parameter_sets), annex_b(au.nal_units), au.keyframe});
  f.frame_id = frame_id;
  f.keyframe = au.keyframe;
  return f;
}

// A slice header naming a parameter set that does not exist: the decoder fails.
EncodedUnit corrupted(EncodedUnit au) {
  auto& nal = au.nal_units.back();
  nal[2] = 0x80;
  nal[3] = 0x01;
  return au;
}

// A session of the test's own behind a runner.
struct FakeSession {
  SessionSide side;
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  std::optional<SessionRunner> runner;
  std::vector<SessionCommand> commands;

  explicit FakeSession(std::vector<media::HwBackend> backends = {media::HwBackend::Software},
                       StreamParams params = {}, std::optional<media::AudioQueue> audio = std::nullopt,
                       media::VideoDecodeState::Clock clock = {}, std::size_t timing_log = 0) {
    auto [handle, s] = make_session_channels();
    side = std::move(s);
    auto counter = repaints;
    RepaintHook hook = std::make_shared<const std::function<void()>>([counter] { counter->fetch_add(1); });
    runner.emplace(start_session_runner(std::move(handle), std::move(backends), params, std::move(audio), hook,
                                        timing_log, RunnerSeams{std::move(clock), nullptr}));
  }

  void emit(SessionEvent e) { ASSERT_TRUE(side.events.send(std::move(e))); }
  void video(const EncodedUnit& au, uint32_t id) { emit(SessionEvent::VideoFrame{frame_of(au, id)}); }

  RunnerShared& shared() { return *runner->shared(); }

  // Takes every command that reached the inbox so far.
  void drain_commands() {
    while (auto m = side.inbox.try_recv()) {
      if (auto* c = std::get_if<SessionMessage::Command>(&m->value)) commands.push_back(std::move(c->command));
    }
  }
  template <typename T>
  std::vector<const T*> sent() {
    drain_commands();
    std::vector<const T*> out;
    for (const auto& c : commands) {
      if (auto* v = c.get_if<T>()) out.push_back(v);
    }
    return out;
  }
  std::vector<uint32_t> presented() {
    std::vector<uint32_t> ids;
    for (auto* p : sent<SessionCommand::FramePresented>()) ids.push_back(p->frame_id);
    return ids;
  }
  // Waits for the next runner event.
  std::optional<RunnerEvent> next_event(std::chrono::milliseconds limit = 10s) {
    auto r = runner->events().recv_timeout(limit);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

std::vector<EncodedUnit> encode(Chroma chroma, int frames, int keyframe_interval, bool still = false) {
  fixtures::EncoderOptions o;
  o.width = 64;
  o.height = 48;
  o.chroma = chroma;
  o.keyframe_interval = keyframe_interval;
  auto aus = fixtures::encode_pictures(o, frames, still);
  EXPECT_TRUE(aus) << aus.error();
  return aus ? std::move(*aus) : std::vector<EncodedUnit>{};
}

TEST(RunnerPeer, PublishesAcknowledgedPicturesInOrderAcrossTheIdWrap) {
  // A still test card streamed by the host: what is published must look like it.
  fixtures::StreamSourceOptions o;
  o.encoder.width = 96;
  o.encoder.height = 64;
  o.encoder.keyframe_interval = 4;
  o.still = true;
  o.first_frame_id = 0xFFFFFFFDu;  // ids wrap inside the stream
  auto source = fixtures::StreamSource::open(o);
  ASSERT_TRUE(source) << source.error();
  std::vector<fixtures::StreamFrame> frames;
  for (int i = 0; i < 8; ++i) {
    auto f = source->next(1000 + i);
    ASSERT_TRUE(f) << f.error();
    frames.push_back(std::move(*f));
  }

  FakeSession s;
  // A stream that starts inside a group of pictures: frames before the keyframe are counted and skipped.
  s.video(*frames[1].access_unit, 0xFFFFFFF0u);
  s.video(*frames[2].access_unit, 0xFFFFFFF1u);
  std::vector<uint32_t> ids;
  for (const auto& f : frames) {
    s.video(*f.access_unit, f.frame_id);
    ids.push_back(f.frame_id);
  }
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 8; }));
  EXPECT_EQ(s.shared().frames.load(), 10u);
  EXPECT_EQ(s.shared().keyframes.load(), 2u);
  EXPECT_EQ(s.shared().generation.load(), 8u);
  EXPECT_GT(s.shared().decode_us.load(), 0u);
  EXPECT_EQ(s.presented(), ids);  // every published picture, in decoding order, nothing for skipped frames
  EXPECT_EQ(ids.front(), 0xFFFFFFFDu);
  EXPECT_EQ(ids[3], 0u);

  auto shown = s.shared().latest_frame();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->frame_id, frames.back().frame_id);
  EXPECT_EQ(shown->generation, 8u);
  EXPECT_EQ(shown->width, 96u);
  EXPECT_EQ(shown->height, 64u);
  EXPECT_FALSE(shown->chroma444);
  EXPECT_EQ(shown->backend, media::HwBackend::Software);
  auto diff = media::compare_rgba_images(media::yuv_to_rgba(*shown),
                                         rgba_of(source->picture_of(frames.back().picture_index)));
  EXPECT_GT(diff.psnr, 30.0);
  EXPECT_GE(s.repaints->load(), 8);
  // Nothing but pictures happened: no event for the window.
  EXPECT_FALSE(s.runner->events().try_recv());
}

TEST(RunnerPeer, ForwardsEventsFeedsTheRingAndEndsAfterClosed) {
  media::AudioQueue queue{std::make_shared<media::AudioRing>(), std::make_shared<std::atomic<uint64_t>>(0)};
  FakeSession s({media::HwBackend::Software}, {}, queue);
  EXPECT_TRUE(vt::testing::wait_for_thread("vantrel-session"));  // the fake session has no thread: this is the runner's
  s.emit(SessionEvent::HostReached{});
  s.emit(SessionEvent::PairingCode{"123 456"});
  s.emit(SessionEvent::AudioPcm{std::vector<float>(1920, 0.25f), 7});
  s.emit(SessionEvent::AudioPacket{{1, 2, 3}, 8});
  s.emit(SessionEvent::StreamStarted{640, 360, 1, 8000, std::nullopt});
  s.emit(SessionEvent::AudioPcm{std::vector<float>(1921, 0.5f), 9});  // odd sample ignored
  s.emit(SessionEvent::Stats{});
  s.emit(SessionEvent::Stalled{});
  StreamParams restarted;
  restarted.chroma444 = false;
  s.emit(SessionEvent::StreamRestarted{restarted});
  s.emit(SessionEvent::Closed{SessionError(SessionError::EndedByHost)});
  s.emit(SessionEvent::Stalled{});  // after Closed: never read

  std::vector<std::size_t> kinds;
  while (auto e = s.next_event()) {
    ASSERT_NE(e->session_event(), nullptr);
    EXPECT_FALSE(runner_event_text(*e));
    kinds.push_back(e->session_event()->index());
    if (e->session_event()->is<SessionEvent::Closed>()) {
      EXPECT_EQ(*e->session_event()->get_if<SessionEvent::Closed>(),
                SessionEvent::Closed{SessionError(SessionError::EndedByHost)});
      break;
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 4, 22, 23, 7, 26}));
  EXPECT_EQ(queue.pushes->load(), 2u);
  EXPECT_DOUBLE_EQ(media::audio_buffered_ms(*queue.ring), 1920.0 * 1000 / 48000);
  // The thread ended with Closed: stopping returns at once and a second stop only sends Close again.
  const auto t0 = std::chrono::steady_clock::now();
  stop_session_runner(*s.runner);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "stopping waits for one event poll, not for ever";
  EXPECT_FALSE(s.runner->has_thread());
  stop_session_runner(*s.runner);
  EXPECT_EQ(s.sent<SessionCommand::Close>().size(), 2u);
  EXPECT_GE(s.repaints->load(), 7);
  // The queued event after Closed stays unread.
  EXPECT_FALSE(s.runner->events().try_recv());
}

TEST(RunnerPeer, SoundWithoutARingIsDropped) {
  FakeSession s;
  s.emit(SessionEvent::AudioPcm{std::vector<float>(960, 0.25f), 1});
  s.emit(SessionEvent::Closed{SessionError(SessionError::Closed)});
  auto e = s.next_event();
  ASSERT_TRUE(e && e->session_event());
  EXPECT_TRUE(e->session_event()->is<SessionEvent::Closed>());
}

TEST(RunnerPeer, DecoderErrorRestartsTheStreamAndTheNextKeyframeRecovers) {
  auto aus = encode(Chroma::Yuv420, 12, 4);
  ASSERT_EQ(aus.size(), 12u);
  FakeSession s;
  for (uint32_t i = 0; i < 6; ++i) s.video(aus[i], 100 + i);
  s.video(corrupted(aus[6]), 106);
  s.video(aus[7], 107);  // no decoder until the next keyframe
  auto e = s.next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is<RunnerEvent::DecoderRestart>());
  EXPECT_EQ(runner_event_text(*e), "Decoder error: restarting");
  for (uint32_t i = 8; i < 12; ++i) s.video(aus[i], 100 + i);
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 10; }));
  EXPECT_EQ(s.presented(), (std::vector<uint32_t>{100, 101, 102, 103, 104, 105, 108, 109, 110, 111}));
  EXPECT_EQ(s.sent<SessionCommand::RestartStream>().size(), 1u);
  EXPECT_EQ(s.shared().frames.load(), 12u);
  EXPECT_EQ(s.shared().latest_frame()->frame_id, 111u);
  EXPECT_EQ(s.shared().latest_frame()->generation, 10u);
}

TEST(RunnerPeer, StreamRestartDropsTheDecoderUntilTheNextKeyframe) {
  auto aus = encode(Chroma::Yuv420, 8, 4);
  FakeSession s;
  for (uint32_t i = 0; i < 2; ++i) s.video(aus[i], i);
  s.emit(SessionEvent::StreamRestarted{StreamParams{}});  // the same parameters: the decoder goes anyway
  s.video(aus[2], 2);
  s.video(aus[3], 3);
  s.video(aus[4], 4);
  auto e = s.next_event();
  ASSERT_TRUE(e && e->session_event());
  EXPECT_TRUE(e->session_event()->is<SessionEvent::StreamRestarted>());
  ASSERT_TRUE(wait_until([&] { return s.shared().frames.load() == 5; }));
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 3; }));
  EXPECT_EQ(s.presented(), (std::vector<uint32_t>{0, 1, 4}));
}

TEST(RunnerPeer, SlowFourFourFourFallsBackOnce) {
  // 4:4:4 pictures that take 20 ms each (a clock that moves 20 ms per reading).
  auto aus = encode(Chroma::Yuv444, 40, 0, true);
  ASSERT_EQ(aus.size(), 40u);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  media::VideoDecodeState::Clock slow = [now] { return *now += 20ms; };
  StreamParams params;
  params.chroma444 = true;
  params.max_kbps = 1234;
  FakeSession s({media::HwBackend::Software}, params, std::nullopt, slow);
  for (uint32_t i = 0; i < 34; ++i) s.video(aus[i], i);
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 34; }));
  EXPECT_TRUE(s.sent<SessionCommand::SetStreamParams>().empty());
  EXPECT_FALSE(s.runner->events().try_recv());
  s.video(aus[34], 34);  // the 35th: 30 measured, median 20 ms
  auto e = s.next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is<RunnerEvent::ChromaFallback>());
  EXPECT_EQ(runner_event_text(*e), "4:4:4 too slow to decode: asking for 4:2:0");
  auto asked = s.sent<SessionCommand::SetStreamParams>();
  ASSERT_EQ(asked.size(), 1u);
  StreamParams expected = params;
  expected.chroma444 = false;
  EXPECT_EQ(asked[0]->params, expected);
  // The picture was published (and acknowledged) before the fall-back was asked.
  EXPECT_EQ(s.presented().size(), 35u);
  // The host restarts with 4:4:4 again: never asked a second time.
  s.emit(SessionEvent::StreamRestarted{params});
  for (uint32_t i = 0; i < 40; ++i) s.video(aus[i], 100 + i);
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 75; }));
  e = s.next_event();
  ASSERT_TRUE(e && e->session_event());
  EXPECT_TRUE(e->session_event()->is<SessionEvent::StreamRestarted>());
  EXPECT_FALSE(s.runner->events().try_recv());
  EXPECT_EQ(s.sent<SessionCommand::SetStreamParams>().size(), 1u);
}

TEST(RunnerPeer, NoDecoderClosesTheSessionAtEveryKeyframe) {
  auto aus = encode(Chroma::Yuv420, 5, 4);
  FakeSession s({media::HwBackend::D3d11va, media::HwBackend::Cuda});  // none of them here
  s.video(aus[0], 1);
  s.video(aus[1], 2);
  s.video(aus[4], 3);
  for (int i = 0; i < 2; ++i) {
    auto e = s.next_event();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->is<RunnerEvent::NoDecoder>());
    EXPECT_EQ(runner_event_text(*e), "No usable HEVC decoder");
  }
  ASSERT_TRUE(wait_until([&] { return s.sent<SessionCommand::Close>().size() == 2; }));
  s.emit(SessionEvent::Closed{SessionError(SessionError::Closed)});
  auto e = s.next_event();
  ASSERT_TRUE(e && e->session_event());
  EXPECT_TRUE(e->session_event()->is<SessionEvent::Closed>());
  EXPECT_EQ(s.shared().decoded.load(), 0u);
  EXPECT_TRUE(s.presented().empty());
}

TEST(RunnerPeer, PoisonedSlotKeepsItsPictureAndCountsGoOn) {
  auto aus = encode(Chroma::Yuv420, 3, 0);
  FakeSession s;
  s.video(aus[0], 10);
  // The count goes up just before the picture reaches the slot: wait for the picture.
  ASSERT_TRUE(wait_until([&] { return s.shared().latest_frame() != nullptr; }));
  s.shared().frame.poison();
  s.video(aus[1], 11);
  s.video(aus[2], 12);
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 3; }));
  EXPECT_EQ(s.shared().latest_frame()->frame_id, 10u);
  EXPECT_EQ(s.shared().generation.load(), 3u);
  EXPECT_EQ(s.presented(), (std::vector<uint32_t>{10, 11, 12}));
}

TEST(RunnerPeer, StopsWhenTheSessionGoesAwayWithoutClosed) {
  FakeSession s;
  // The session's event sender goes: every wait answers at once, and the
  // thread waits on the closing flag without spinning.
  s.side.events = base::Sender<SessionEvent>();
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(s.runner->has_thread());
  const auto t0 = std::chrono::steady_clock::now();
  stop_session_runner(*s.runner);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "stopping waits for one event poll, not for ever";
  EXPECT_FALSE(s.runner->events().try_recv());
}

TEST(RunnerPeer, DroppingTheRunnerStopsItAndTheWindowMayDropItsReceiverFirst) {
  auto aus = encode(Chroma::Yuv420, 2, 0);
  FakeSession s;
  s.runner->events() = base::Receiver<RunnerEvent>();  // the window stopped listening
  s.emit(SessionEvent::Stalled{});
  s.video(aus[0], 1);
  ASSERT_TRUE(wait_until([&] { return s.shared().decoded.load() == 1; }));
  // The hook is still called for the unsent event, and for the picture (just
  // after the decoded count goes up).
  EXPECT_TRUE(wait_until([&] { return s.repaints->load() >= 2; })) << s.repaints->load();
  auto shared = s.runner->shared();
  s.runner.reset();  // joins the runner thread
  EXPECT_TRUE(shared->closing.load());
  // One from the stop, one from the release of the last reference to the handle.
  EXPECT_EQ(s.sent<SessionCommand::Close>().size(), 2u);
}

TEST(RunnerPeer, TimingsTravelWithTheFrames) {
  auto aus = encode(Chroma::Yuv420, 4, 0);
  FakeSession s({media::HwBackend::Software}, {}, std::nullopt, {}, 2);
  const auto start = s.runner->session()->start();
  for (uint32_t i = 0; i < 4; ++i) {
    auto f = frame_of(aus[i], i);
    f.received_at = i == 3 ? base::SessionTime{} : base::SessionClock(start).now();
    s.emit(SessionEvent::VideoFrame{std::move(f)});
  }
  // (A picture is counted before its timing is logged: the wait takes both.)
  ASSERT_TRUE(wait_until([&] {
    auto log = s.shared().timings.lock();
    return s.shared().decoded.load() == 4 && !log->empty() && log->back().frame_id == 3;
  }));
  auto log = *s.shared().timings.lock();
  ASSERT_EQ(log.size(), 2u);  // the newest two
  EXPECT_EQ(log[0].frame_id, 2u);
  ASSERT_TRUE(log[0].received);
  EXPECT_LE(*log[0].received, log[0].taken);
  EXPECT_LT(log[0].taken - *log[0].received, 5s);
  EXPECT_LE(log[0].decode_start, log[0].decode_end);
  EXPECT_LE(log[0].decode_end, log[0].published);
  EXPECT_FALSE(log[1].received);  // this frame carried no arrival time
}

TEST(RunnerConfig, SessionConfigOfAWindowSession) {
  RunnerConfig c;
  c.endpoints = {"10.0.0.2", "mac.local:6000", "[::1]:5960"};
  c.host_name = "Studio";
  c.device_name = "PC";
  c.download_dir = "/tmp/x";
  c.decode_limit = proto::DecodeLimit{1920, 1080, 30};
  c.chroma444 = true;
  c.viewport = {1280, 720};
  c.pinned_host_key = proto::Key32{};
  c.pinned_host_key->fill(7);
  struct Case {
    bool ring;
    bool audio;
    bool expected;
  };
  for (auto k : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    c.audio = k.audio;
    c.audio_ring.reset();
    if (k.ring) c.audio_ring = media::AudioQueue{};
    auto s = session_config_for(c);
    EXPECT_EQ(s.audio, k.expected) << k.ring << k.audio;
    ASSERT_EQ(s.endpoints.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s.endpoints[i], (Endpoint{c.endpoints[i], true}));
    }
    EXPECT_EQ(s.host_name, "Studio");
    EXPECT_EQ(s.device_name, "PC");
    EXPECT_EQ(s.download_dir, c.download_dir);
    EXPECT_EQ(s.viewport, c.viewport);
    EXPECT_EQ(s.pinned_host_key, c.pinned_host_key);
    EXPECT_EQ(s.connect_timeout, 6000ms);
    EXPECT_TRUE(s.decode_audio);
    EXPECT_FALSE(s.privacy_mode);
    StreamParams p;
    p.decode_limit = c.decode_limit;
    p.max_kbps = 60000;
    p.quality = 4;
    p.chroma444 = true;
    p.remote_cursor = true;
    p.stream_flag_2 = true;
    p.stream_flag_3 = false;
    p.stream_flag_4 = false;
    p.send_options = true;
    EXPECT_EQ(s.stream, p);
  }
}

}  // namespace
}  // namespace vt::client
