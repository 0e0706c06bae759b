// The session's Opus decoding against real libopus packets of a tone: what
// comes out for duplicates, late and reordered packets, sequence wrap and loss
// is exactly what a plain libopus decoder makes of the packets that the order
// rules accept, in the order they arrived.
#include <gtest/gtest.h>
#include <opus.h>

#include <limits>

#include "vt/client/audio_decoder.h"
#include "vt/stream_fixtures/opus_tone.h"

namespace vt::client {
namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneLevel = 0.4;

// Twenty consecutive 20 ms packets of the tone; the tests give them their own numbers.
const std::vector<proto::Bytes>& tone_packets() {
  static const std::vector<proto::Bytes> packets = [] {
    auto source = fixtures::OpusToneSource::open({kToneHz, kToneLevel, 0, 96000});
    EXPECT_TRUE(source.has_value());
    std::vector<proto::Bytes> out;
    for (int i = 0; source && i < 20; ++i) out.push_back(source->next().data);
    return out;
  }();
  return packets;
}

// A plain libopus decode of the given packets, in order, with a fresh decoder.
std::vector<std::vector<float>> reference_decode(const std::vector<std::size_t>& packet_indices) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<std::vector<float>> out;
  for (std::size_t i : packet_indices) {
    const auto& p = tone_packets()[i];
    std::vector<float> pcm(11520);
    const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
    EXPECT_GT(n, 0);
    pcm.resize(static_cast<std::size_t>(std::max(n, 0)) * 2);
    out.push_back(std::move(pcm));
  }
  opus_decoder_destroy(dec);
  return out;
}

struct Arrival {
  uint32_t sequence;
  std::size_t packet;  // index into tone_packets()
};

TEST(AudioDecoderPeer, PacketOrderRules) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::size_t> decoded;  // arrivals (by position) that must come out, in order
    uint32_t last;                     // the reference at the end
  };
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  const Case cases[] = {
      {"duplicate and late packet", {{10, 0}, {11, 1}, {11, 1}, {9, 2}, {12, 3}}, {0, 1, 4}, 12},
      {"reordered: the late one is dropped", {{1, 0}, {2, 1}, {4, 3}, {3, 2}, {5, 4}}, {0, 1, 2, 4}, 5},
      {"999 below is late, 1000 below starts again", {{5000, 0}, {4500, 1}, {4001, 2}, {4000, 3}, {4001, 4}},
       {0, 3, 4}, 4001},
      {"2000 below becomes the new reference", {{5000, 0}, {4500, 1}, {3000, 2}, {3001, 3}}, {0, 2, 3}, 3001},
      {"numbers wrap", {{kTop - 1, 0}, {kTop, 1}, {0, 2}, {1, 3}, {kTop, 4}}, {0, 1, 2, 3}, 1},
      {"lost packets leave a gap", {{100, 0}, {101, 1}, {104, 4}, {105, 5}}, {0, 1, 2, 3}, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDecoder decoder;
    std::vector<std::size_t> got_positions;
    std::vector<std::vector<float>> got;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const auto& a = c.arrivals[i];
      auto pcm = decoder.decode(tone_packets()[a.packet], a.sequence);
      if (!pcm) continue;
      EXPECT_EQ(pcm->sequence, a.sequence);
      got_positions.push_back(i);
      got.push_back(std::move(pcm->samples));
    }
    EXPECT_EQ(got_positions, c.decoded);
    std::vector<std::size_t> packets;
    for (std::size_t pos : c.decoded) packets.push_back(c.arrivals[pos].packet);
    EXPECT_EQ(got, reference_decode(packets));  // bit for bit
    EXPECT_EQ(decoder.last_audio_seq(), c.last);
  }
}

TEST(AudioDecoderPeer, DecodedSoundIsTheTone) {
  AudioDecoder decoder;
  EXPECT_FALSE(decoder.has_decoder());
  std::vector<float> all;
  for (std::size_t i = 0; i < tone_packets().size(); ++i) {
    auto pcm = decoder.decode(tone_packets()[i], static_cast<uint32_t>(i));
    ASSERT_TRUE(pcm.has_value());
    ASSERT_EQ(pcm->samples.size(), 960u * 2);  // 20 ms, interleaved stereo
    all.insert(all.end(), pcm->samples.begin(), pcm->samples.end());
  }
  EXPECT_TRUE(decoder.has_decoder());
  const auto settled = std::span<const float>(all).subspan(5 * 960 * 2);
  for (int ch = 0; ch < 2; ++ch) {
    const auto m = fixtures::measure_tone(settled, 2, ch);
    EXPECT_NEAR(m.frequency_hz, kToneHz, kToneHz * 0.005);
    EXPECT_NEAR(m.level, kToneLevel, kToneLevel * 0.05);
  }
}

TEST(AudioDecoderPeer, BadPacketsAreDroppedButCountAsSeen) {
  AudioDecoder decoder;
  // An empty packet: dropped, yet its number is taken, so a copy that follows is a duplicate.
  EXPECT_FALSE(decoder.decode({}, 7).has_value());
  EXPECT_TRUE(decoder.has_decoder());
  EXPECT_EQ(decoder.last_audio_seq(), 7u);
  EXPECT_FALSE(decoder.decode(tone_packets()[0], 7).has_value());
  // A packet libopus refuses (a code 3 packet claiming 0 frames) is dropped the same way.
  const proto::Bytes invalid = {0x03, 0x00};
  EXPECT_FALSE(decoder.decode(invalid, 8).has_value());
  EXPECT_EQ(decoder.last_audio_seq(), 8u);
  // The decoder carries on with the next good packet.
  auto pcm = decoder.decode(tone_packets()[0], 9);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(pcm->samples, reference_decode({0})[0]);
}

}  // namespace
}  // namespace vt::client
