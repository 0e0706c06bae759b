// The media side of the decode loop with a scripted decoder: the 4:4:4 guard
// (a slow clock makes decoding look slow), outcomes and the decode-time average.
#include <gtest/gtest.h>

#include "support/fake_shim.h"
#include "vt/media/video_decode.h"

namespace vt::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeShim;
using testing::FakeShimScope;

struct Fixture {
  FakeShim shim;
  FakeShimScope scope{shim};
  std::vector<uint8_t> plane = std::vector<uint8_t>(64, 77);
  std::chrono::steady_clock::time_point now{};
  std::chrono::nanoseconds tick{20ms};
  uint32_t next_id = 100;

  Fixture() {
    shim.backends = {{"", {}}};
    shim.repeat_last_frame = true;
    set_picture(true);
  }
  void set_picture(bool c444) {
    FrameDesc d{};
    d.kind = static_cast<uint8_t>(c444 ? FrameKind::Yuv444p : FrameKind::Yuv420p);
    d.width = 4;
    d.height = 4;
    for (int i = 0; i < 3; ++i) d.data[i] = plane.data(), d.linesize[i] = 4;
    shim.frames = {d};
    shim.receive_codes.clear();
  }
  VideoDecodeState make(bool chroma444) {
    return VideoDecodeState({HwBackend::Software}, chroma444, [this] { return now += tick; },
                            &testing::fake_shim_api());
  }
  FrameOutcome frame(VideoDecodeState& s, bool keyframe = true) {
    static const uint8_t bytes[] = {0, 0, 1, 0x26, 1};
    VideoUnitView unit{{}, bytes};
    // The scripted picture carries the pts of... nothing: stamp it as FFmpeg would.
    shim.frames.front().pts = next_id;
    return s.handle_frame(std::span(&unit, 1), next_id++, keyframe);
  }
};

TEST(ChromaGuard, SlowFourFourFourAsksForFourTwoZeroOnce) {
  Fixture f;
  auto s = f.make(true);
  for (int i = 1; i <= 34; ++i) {
    auto o = f.frame(s);
    ASSERT_EQ(o.kind, FrameOutcome::Kind::Picture) << i;
    EXPECT_FALSE(o.ask_chroma_fallback) << i;
  }
  EXPECT_EQ(s.measured_444(), 29u);  // the first five are not measured
  auto o = f.frame(s);  // the 35th
  EXPECT_TRUE(o.ask_chroma_fallback);
  EXPECT_FALSE(s.chroma444());
  EXPECT_TRUE(s.fallback_asked());
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(f.frame(s).ask_chroma_fallback);
  // Asked at most once, even when a restart asks for 4:4:4 again.
  s.stream_restarted(true);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(f.frame(s).ask_chroma_fallback);
}

TEST(ChromaGuard, ThresholdIsStrict) {
  Fixture f;
  f.tick = 16'667'000ns;  // exactly one 60 Hz frame: keeps 4:4:4
  auto s = f.make(true);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(f.frame(s).ask_chroma_fallback);
  f.tick = 16'667'001ns;
  // The upper median (index 15 of 30 sorted) passes the limit with the 15th slower picture.
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(f.frame(s).ask_chroma_fallback);
  EXPECT_TRUE(f.frame(s).ask_chroma_fallback);
}

TEST(ChromaGuard, FourTwoZeroPicturesAndRestartsResetTheMeasurements) {
  Fixture f;
  auto s = f.make(true);
  for (int i = 0; i < 20; ++i) f.frame(s);
  EXPECT_EQ(s.measured_444(), 15u);
  f.set_picture(false);
  f.frame(s);
  EXPECT_EQ(s.measured_444(), 0u);
  f.set_picture(true);
  f.frame(s);
  EXPECT_EQ(s.measured_444(), 1u);  // the count of 4:4:4 pictures was kept

  s.stream_restarted(true);
  EXPECT_FALSE(s.has_decoder());
  EXPECT_EQ(f.frame(s, false).kind, FrameOutcome::Kind::Skipped);
  for (int i = 0; i < 5; ++i) f.frame(s);
  EXPECT_EQ(s.measured_444(), 0u);  // five more unmeasured after a restart

  // Not asked for 4:4:4: never fires.
  auto plain = f.make(false);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(f.frame(plain).ask_chroma_fallback);
}

TEST(VideoDecodeOutcomes, ScriptedFailures) {
  Fixture f;
  auto s = f.make(false);
  auto o = f.frame(s);
  ASSERT_EQ(o.kind, FrameOutcome::Kind::Picture);
  EXPECT_EQ(o.frame_id, 100u);
  EXPECT_EQ(o.decode_us, 40'000u);  // from receiving (t0) to the end of decoding: two ticks
  f.shim.send_code = kShimError;
  EXPECT_EQ(f.frame(s).kind, FrameOutcome::Kind::Restart);
  EXPECT_FALSE(s.has_decoder());
  f.shim.send_code = kShimOk;
  f.shim.frames.clear();
  EXPECT_EQ(f.frame(s, true).kind, FrameOutcome::Kind::NoPicture);

  f.shim.backends = {{"", {.open_code = kShimNotFound}}};
  s.stream_restarted(false);
  EXPECT_EQ(f.frame(s, false).kind, FrameOutcome::Kind::Skipped);
  EXPECT_EQ(f.frame(s, true).kind, FrameOutcome::Kind::NoDecoder);
  EXPECT_EQ(f.frame(s, true).kind, FrameOutcome::Kind::NoDecoder);  // each keyframe tries again
}

TEST(VideoDecodeOutcomes, AverageAndJoin) {
  EXPECT_EQ(average_decode_us(0, 800), 800u);
  EXPECT_EQ(average_decode_us(800, 1600), 900u);
  EXPECT_EQ(average_decode_us(7, 0), 6u);
  const uint8_t ps1[] = {1, 2}, d1[] = {3}, d2[] = {4, 5};
  VideoUnitView units[] = {{ps1, d1}, {{}, d2}};
  EXPECT_EQ(join_access_unit(units), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace vt::media
