// The jitter buffer: start threshold, overflow trimming, rate conversion,
// underruns, channel layouts and the 16-bit conversion; the callback is driven
// directly as a device would.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "vt/media/audio.h"

namespace vt::media {
namespace {

// Interleaved stereo ramp: frame i is (first + i, -(first + i)).
std::vector<float> ramp(std::size_t frames, float first = 0) {
  std::vector<float> s;
  for (std::size_t i = 0; i < frames; ++i) {
    s.push_back(first + static_cast<float>(i));
    s.push_back(-(first + static_cast<float>(i)));
  }
  return s;
}

struct Ring {
  AudioRing ring;
  std::atomic<uint64_t> pushes{0};
  void push(std::size_t frames, float first = 0) { push_audio_frames(ring, pushes, ramp(frames, first)); }
  std::vector<float> fill(std::size_t samples, std::size_t channels, uint32_t rate) {
    std::vector<float> out(samples, 99.0f);
    auto g = ring.lock();
    fill_audio_output(*g, out, channels, rate);
    return out;
  }
  AudioRingState state() { return *ring.lock(); }
};

TEST(AudioRing, PlaybackStartsAt60msQueued) {
  Ring r;
  r.push(2879);
  auto out = r.fill(64, 2, 48000);
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
  EXPECT_FALSE(r.state().started);
  EXPECT_EQ(r.state().queue.size(), 2879u);

  r.push(1, 2879);
  out = r.fill(8, 2, 48000);
  EXPECT_TRUE(r.state().started);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1, -1, 2, -2, 3, -3}));  // one queued frame per output frame
  EXPECT_EQ(r.state().queue.size(), 2876u);
  EXPECT_EQ(r.pushes.load(), 2u);
  EXPECT_DOUBLE_EQ(audio_buffered_ms(r.ring), 2876 * 1000.0 / 48000);

  clear_audio_ring(r.ring);
  EXPECT_FALSE(r.state().started);
  EXPECT_EQ(r.state().position, 0);
  r.push(2000);
  EXPECT_EQ(r.fill(8, 2, 48000), std::vector<float>(8, 0.0f));  // needs 2880 again
}

TEST(AudioRing, OverflowKeepsTheNewest60ms) {
  Ring r;
  r.push(9000);
  r.push(600, 9000);  // exactly 9600: nothing trimmed
  EXPECT_EQ(r.state().queue.size(), 9600u);
  EXPECT_EQ(r.state().dropped, 0u);
  r.push(1, 9600);  // 9601: the oldest 6721 go
  auto s = r.state();
  EXPECT_EQ(s.queue.size(), 2880u);
  EXPECT_EQ(s.dropped, 6721u);
  EXPECT_EQ(s.queue.front().left, 6721.0f);
  EXPECT_EQ(s.queue.back().left, 9600.0f);

  // A trailing odd sample is ignored.
  Ring odd;
  std::vector<float> three{1, 2, 3};
  push_audio_frames(odd.ring, odd.pushes, three);
  EXPECT_EQ(odd.state().queue.size(), 1u);
}

TEST(AudioRing, ConvertsTo44100ByInterpolation) {
  Ring r;
  r.push(4000);
  const std::size_t frames = 441;
  auto out = r.fill(frames * 2, 2, 44100);
  const double step = 48000.0 / 44100.0;
  for (std::size_t k = 0; k < frames; ++k) {
    double at = static_cast<double>(k) * step;  // the ramp's value at that position
    ASSERT_NEAR(out[2 * k], at, 1e-3 * (1 + at)) << k;
    ASSERT_NEAR(out[2 * k + 1], -at, 1e-3 * (1 + at)) << k;
  }
  // 441 output frames at 44.1 kHz cover 480 input frames (10 ms).
  EXPECT_EQ(r.state().queue.size(), 4000u - 480u);
  EXPECT_NEAR(r.state().position, 0.0, 1e-6);
}

TEST(AudioRing, UnderrunsStopPlaybackUntilRefilled) {
  Ring r;
  r.push(2885);
  auto out = r.fill(2 * 4000, 2, 48000);
  auto s = r.state();
  // Frames 0..2883 play (each needs a next frame to interpolate towards), then silence.
  EXPECT_EQ(out[2 * 2883], 2883.0f);
  EXPECT_EQ(out[2 * 2884], 0.0f);
  EXPECT_EQ(out.back(), 0.0f);
  EXPECT_FALSE(s.started);
  EXPECT_EQ(s.underruns, 1u);
  EXPECT_EQ(s.queue.size(), 1u);

  // One frame left at the start of a playing callback: silence and one more underrun.
  {
    auto g = r.ring.lock();
    g->started = true;
  }
  EXPECT_EQ(r.fill(16, 2, 48000), std::vector<float>(16, 0.0f));
  EXPECT_EQ(r.state().underruns, 2u);
  EXPECT_FALSE(r.state().started);
}

TEST(AudioRing, ChannelLayouts) {
  Ring mono;
  std::vector<float> loud;
  for (int i = 0; i < 3000; ++i) loud.insert(loud.end(), {0.5f, 0.25f});
  push_audio_frames(mono.ring, mono.pushes, loud);
  auto m = mono.fill(4, 1, 48000);
  for (float v : m) EXPECT_FLOAT_EQ(v, 0.375f);

  Ring six;
  push_audio_frames(six.ring, six.pushes, loud);
  auto s = six.fill(6 * 2 + 5, 6, 48000);  // a partial trailing frame stays silent
  EXPECT_EQ(s, (std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0, 0.5f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(six.state().queue.size(), 2998u);

  Ring none;
  push_audio_frames(none.ring, none.pushes, loud);
  EXPECT_EQ(none.fill(4, 0, 48000), std::vector<float>(4, 0.0f));
  EXPECT_EQ(none.state().queue.size(), 3000u);
}

TEST(AudioRing, SixteenBitConversion) {
  std::vector<float> in{1.5f, -1.0f, 0.5f, -0.5f, 0.0f, -3.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<int16_t> out(in.size());
  float_to_i16(in, out);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32767, 16383, -16383, 0, -32767, 32767, 0}));
}

TEST(AudioRing, PoisonedLockDropsAndReadsEmpty) {
  Ring r;
  r.push(3000);
  r.ring.poison();
  r.push(100);
  EXPECT_EQ(r.pushes.load(), 2u);  // counted even when dropped
  EXPECT_EQ(audio_buffered_ms(r.ring), 0);
  clear_audio_ring(r.ring);
  r.ring.clear_poison();
  EXPECT_EQ(r.state().queue.size(), 3000u);
}

}  // namespace
}  // namespace vt::media
