#pragma once
// The host's sound, decoded on the session thread: Opus packets in (48 kHz,
// stereo), interleaved 32-bit float PCM out, one libopus decoder per session.
//
// Packet order: the decoder remembers the sequence number of the last packet
// it accepted. A packet numbered the same or up to 999 below it (modulo 2^32)
// is a duplicate or came too late and is not decoded; anything else, numbers
// that wrapped past 0xFFFFFFFF included, is accepted and becomes the new
// reference, even when a later step drops it. Lost packets leave a gap: the
// next packet that arrives is decoded as it is, without concealment.
//
// Failures (the decoder cannot be created, an empty, oversized or undecodable
// packet) drop that one packet and report nothing; a failed decoder creation
// is tried again with the next packet.
//
// Owned and called by the session thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vt::client {

inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;
// Opus packets last at most 120 ms: 5760 samples per channel at 48 kHz.
inline constexpr int kMaxOpusSamplesPerChannel = 5760;
inline constexpr std::size_t kMaxAudioPcmValues = kMaxOpusSamplesPerChannel * kAudioChannels;  // 11520
// A packet this far (or less) below the last accepted one is not decoded.
inline constexpr uint32_t kAudioLateWindow = 1000;
// libopus takes the packet length as a signed 32-bit number.
inline constexpr std::size_t kMaxOpusPacketBytes = (std::size_t{1} << 31) - 1;

// One decoded packet: interleaved left/right samples and the packet's sequence number.
struct DecodedAudio {
  std::vector<float> samples;
  uint32_t sequence = 0;
};

class AudioDecoder {
 public:
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(AudioDecoder&&) noexcept;
  AudioDecoder& operator=(AudioDecoder&&) noexcept;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes one packet, or gives nothing when the order rules or a failure drop it.
  std::optional<DecodedAudio> decode(std::span<const uint8_t> packet, uint32_t sequence);

  // Sequence number of the last packet accepted for decoding; none at start.
  std::optional<uint32_t> last_audio_seq() const { return last_audio_seq_; }
  // Whether the libopus decoder exists (it is made at the first packet to decode).
  bool has_decoder() const { return decoder_ != nullptr; }

 private:
  struct OpusFree {
    void operator()(void* decoder) const;
  };
  std::optional<uint32_t> last_audio_seq_;
  std::unique_ptr<void, OpusFree> decoder_;  // an OpusDecoder; opus.h stays out of this header
};

}  // namespace vt::client
