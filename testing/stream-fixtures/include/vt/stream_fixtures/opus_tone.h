#pragma once
// A host's audio for tests: a sine tone, 48 kHz stereo (the same tone on both
// channels), encoded with libopus into 20 ms packets numbered with 32-bit
// sequence numbers that wrap, ready to send as `OpusPacket` messages.
//
// The phase runs on from packet to packet, so the decoded stream is one
// continuous tone. Not thread-safe.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vt/proto/messages.h"

namespace vt::fixtures {

inline constexpr int kToneSampleRate = 48000;
inline constexpr int kToneChannels = 2;
inline constexpr int kToneFrameSamples = 960;  // per channel: 20 ms at 48 kHz

struct ToneOptions {
  double frequency_hz = 440.0;
  double level = 0.5;           // peak amplitude, full scale = 1.0
  uint32_t first_sequence = 0;  // sequence number of the first packet
  int bitrate = 96000;          // bits per second
};

class OpusToneSource {
 public:
  // Fails when libopus refuses the encoder or the options (level outside
  // 0..1, frequency outside 0..24000 Hz).
  static std::expected<OpusToneSource, std::string> open(const ToneOptions& options);

  OpusToneSource(OpusToneSource&&) noexcept;
  OpusToneSource& operator=(OpusToneSource&&) noexcept;
  ~OpusToneSource();

  // The next 20 ms of tone as one packet; the sequence number goes up by one
  // (after 0xFFFFFFFF comes 0). A libopus failure here is a bug and throws.
  proto::OpusPacket next();

  // The interleaved samples that went into the packet `next` made last.
  std::span<const float> last_pcm() const;
  uint32_t next_sequence() const;

 private:
  struct State;
  explicit OpusToneSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a stretch of decoded sound holds, measured on one channel of
// interleaved samples: the frequency from the rising zero crossings (placed
// between samples by linear interpolation), the level as the peak of a sine
// with the same RMS (sqrt(2) x RMS). Frequency 0 when fewer than two rising
// crossings are found.
struct ToneMeasurement {
  double frequency_hz = 0;
  double level = 0;
};
ToneMeasurement measure_tone(std::span<const float> interleaved, int channels, int channel,
                             int sample_rate = kToneSampleRate);

}  // namespace vt::fixtures
