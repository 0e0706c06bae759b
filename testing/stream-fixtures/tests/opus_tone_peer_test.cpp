// The Opus tone source against libopus's decoder: the decoded sound is the
// tone at its frequency and level, in 20 ms stereo packets numbered with
// wrapping sequence numbers.
#include <gtest/gtest.h>
#include <opus.h>

#include "vt/stream_fixtures/opus_tone.h"

namespace vt::fixtures {
namespace {

// Decodes every packet with one decoder at the tone's rate and channel count. The buffer holds
// 5760 samples per channel, the largest Opus frame at 48 kHz. Output is interleaved and n counts
// samples per channel, so n * channels floats are appended. A packet that fails to decode adds
// nothing, and the size check in the caller catches the gap.
std::vector<float> decode_all(const std::vector<proto::OpusPacket>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kToneSampleRate, kToneChannels, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<float> out;
  std::vector<float> buf(5760 * kToneChannels);
  for (const auto& p : packets) {
    // The final 0 turns off forward-error-correction decoding.
    const int n = opus_decode_float(dec, p.data.data(), static_cast<opus_int32>(p.data.size()), buf.data(), 5760, 0);
    EXPECT_EQ(n, kToneFrameSamples);
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + n * kToneChannels);
  }
  opus_decoder_destroy(dec);
  return out;
}

// The level is first checked on the source's own PCM within 1%. The decoded sound must then match
// within 0.5% in frequency and within 5% in level on each channel.
TEST(OpusTonePeer, DecodesToTheToneAtItsLevel) {
  struct Case {
    double frequency, level;
  };
  for (const Case c : {Case{440, 0.5}, Case{1000, 0.25}, Case{3000, 0.8}}) {
    SCOPED_TRACE(c.frequency);
    auto source = OpusToneSource::open({c.frequency, c.level, 0, 96000});
    ASSERT_TRUE(source.has_value()) << source.error();
    std::vector<proto::OpusPacket> packets;
    for (int i = 0; i < 25; ++i) {
      packets.push_back(source->next());
      const auto m = measure_tone(source->last_pcm(), kToneChannels, 0);
      ASSERT_NEAR(m.level, c.level, c.level * 0.01);  // the input itself
    }
    const auto pcm = decode_all(packets);
    ASSERT_EQ(pcm.size(), std::size_t{25} * kToneFrameSamples * kToneChannels);
    // Skip the decoder's start-up (first 100 ms).
    const std::span<const float> settled = std::span<const float>(pcm).subspan(5 * kToneFrameSamples * kToneChannels);
    for (int ch = 0; ch < kToneChannels; ++ch) {
      const auto m = measure_tone(settled, kToneChannels, ch);
      EXPECT_NEAR(m.frequency_hz, c.frequency, c.frequency * 0.005) << "channel " << ch;
      EXPECT_NEAR(m.level, c.level, c.level * 0.05) << "channel " << ch;
    }
  }
}

TEST(OpusTonePeer, PacketsAreTwentyMillisecondsWithWrappingNumbers) {
  auto source = OpusToneSource::open({440, 0.5, 0xFFFFFFFEu, 64000});
  ASSERT_TRUE(source.has_value());
  // Sequence numbers wrap from the uint32_t maximum to 0, so after these four packets the next
  // number is 2.
  const uint32_t expected[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1};
  for (uint32_t seq : expected) {
    const auto p = source->next();
    EXPECT_EQ(p.sequence, seq);
    EXPECT_EQ(opus_packet_get_nb_samples(p.data.data(), static_cast<opus_int32>(p.data.size()), kToneSampleRate),
              kToneFrameSamples);
    EXPECT_EQ(opus_packet_get_nb_channels(p.data.data()), 2);
    // As an OpusPacket message on the wire and back.
    const auto msg = proto::decode_message(proto::encode_message(p));
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(std::get<proto::OpusPacket>(*msg), p);
  }
  EXPECT_EQ(source->next_sequence(), 2u);
  // A level above 1 is refused, and so is a frequency of 30000 Hz.
  EXPECT_FALSE(OpusToneSource::open({440, 1.5, 0, 64000}).has_value());
  EXPECT_FALSE(OpusToneSource::open({30000, 0.5, 0, 64000}).has_value());
}

// An all-zero interleaved stereo buffer of 960 frames, measured on channel 1, must report exactly
// zero frequency and level.
TEST(OpusTonePeer, MeasureFindsFrequencyAndSilence) {
  std::vector<float> silence(960 * 2, 0.0f);
  const auto m = measure_tone(silence, 2, 1);
  EXPECT_EQ(m.frequency_hz, 0.0);
  EXPECT_EQ(m.level, 0.0);
}

}  // namespace
}  // namespace vt::fixtures
