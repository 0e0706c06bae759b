/*
 * Produces a sine tone as numbered Opus packets and measures a tone in decoded PCM.
 * OpusToneSource::open checks the level and frequency and creates a restricted-low-delay libopus
 * encoder at the requested bit rate. Each call to next synthesises one frame from the running
 * sample count, encodes it and stamps it with the next sequence number. last_pcm exposes the frame
 * just encoded, so a test can compare it with what measure_tone reads from the decoded audio.
 */
#include "vt/stream_fixtures/opus_tone.h"

#include <opus.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vt::fixtures {
namespace {

// The largest packet libopus is asked to write (its own recommendation).
constexpr int kMaxPacketBytes = 4000;

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

}  // namespace

struct OpusToneSource::State {
  ToneOptions options;
  std::unique_ptr<OpusEncoder, EncoderFree> encoder;
  uint64_t samples_done = 0;  // per channel
  uint32_t sequence = 0;
  std::vector<float> pcm;
};

OpusToneSource::OpusToneSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpusToneSource::OpusToneSource(OpusToneSource&&) noexcept = default;
OpusToneSource& OpusToneSource::operator=(OpusToneSource&&) noexcept = default;
OpusToneSource::~OpusToneSource() = default;

std::expected<OpusToneSource, std::string> OpusToneSource::open(const ToneOptions& o) {
  // The ranges are written as negated checks, so a NaN level or frequency fails them too.
  if (!(o.level >= 0.0 && o.level <= 1.0) || !(o.frequency_hz >= 0.0 && o.frequency_hz <= kToneSampleRate / 2.0)) {
    return std::unexpected("tone level or frequency out of range");
  }
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(kToneSampleRate, kToneChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!enc || err != OPUS_OK) return std::unexpected(std::string("opus_encoder_create: ") + opus_strerror(err));
  auto state = std::make_unique<State>();
  // The state owns the encoder before the bit-rate check, so a refusal there still destroys it.
  state->encoder.reset(enc);
  if ((err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(o.bitrate))) != OPUS_OK) {
    return std::unexpected(std::string("opus bit rate refused: ") + opus_strerror(err));
  }
  state->options = o;
  state->sequence = o.first_sequence;
  state->pcm.resize(static_cast<std::size_t>(kToneFrameSamples) * kToneChannels);
  return OpusToneSource(std::move(state));
}

proto::OpusPacket OpusToneSource::next() {
  State& s = *state_;
  // This is radians per sample: a tone at a quarter of the sample rate advances pi/2 each sample.
  const double step = 2.0 * std::numbers::pi * s.options.frequency_hz / kToneSampleRate;
  for (int i = 0; i < kToneFrameSamples; ++i) {
    // The phase from the absolute sample number, reduced per period, so it never drifts.
    const double n = static_cast<double>(s.samples_done + static_cast<uint64_t>(i));
    const auto v = static_cast<float>(s.options.level * std::sin(std::fmod(step * n, 2.0 * std::numbers::pi)));
    // The same value goes into both interleaved slots of sample i.
    s.pcm[static_cast<std::size_t>(2 * i)] = v;
    s.pcm[static_cast<std::size_t>(2 * i + 1)] = v;
  }
  s.samples_done += kToneFrameSamples;

  proto::OpusPacket packet;
  // The sequence number wraps as a uint32.
  packet.sequence = s.sequence++;
  // The buffer is sized to the maximum, then shrunk to the length libopus reports.
  packet.data.resize(kMaxPacketBytes);
  const opus_int32 n = opus_encode_float(s.encoder.get(), s.pcm.data(), kToneFrameSamples, packet.data.data(),
                                         kMaxPacketBytes);
  // A failure here is thrown, because next returns a plain packet.
  if (n < 0) throw std::runtime_error(std::string("opus_encode_float: ") + opus_strerror(n));
  packet.data.resize(static_cast<std::size_t>(n));
  return packet;
}

std::span<const float> OpusToneSource::last_pcm() const { return state_->pcm; }
uint32_t OpusToneSource::next_sequence() const { return state_->sequence; }

ToneMeasurement measure_tone(std::span<const float> interleaved, int channels, int channel, int sample_rate) {
  ToneMeasurement m;
  // Bad arguments, or fewer samples than one full frame, give a default ToneMeasurement.
  if (channels <= 0 || channel < 0 || channel >= channels || sample_rate <= 0) return m;
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / stride;
  if (frames == 0) return m;
  auto at = [&](std::size_t i) { return static_cast<double>(interleaved[i * stride + static_cast<std::size_t>(channel)]); };
  double sum_sq = 0;
  for (std::size_t i = 0; i < frames; ++i) sum_sq += at(i) * at(i);
  // RMS times the square root of 2 is the peak of a sine. A peak of 0.5 has a mean square of
  // 0.125, and sqrt(2 x 0.125) gives back 0.5.
  m.level = std::sqrt(2.0 * sum_sq / static_cast<double>(frames));

  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const double a = at(i - 1), b = at(i);
    if (a < 0 && b >= 0) {
      // Linear interpolation of an upward zero crossing: a=-0.2 and b=0.6 at i=10 give t = 9 +
      // 0.2/0.8 = 9.25.
      const double t = static_cast<double>(i - 1) + a / (a - b);
      if (crossings == 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // There are crossings-1 whole periods between the first and last crossing. For example, 11
  // crossings spanning 480 samples at 48000 Hz give 10 x 48000 / 480 = 1000 Hz. With fewer than
  // two crossings, the frequency keeps its default.
  if (crossings >= 2) m.frequency_hz = static_cast<double>(crossings - 1) * sample_rate / (last - first);
  return m;
}

}  // namespace vt::fixtures
