/*
 * Decodes Opus packets from the host into float PCM, one packet at a time. The decoder is created
 * on first use and kept; the sequence check runs before creation, so every packet that passes it
 * moves the last sequence, even one that later fails to decode.
 */
#include "vt/client/audio_decoder.h"

#include <opus.h>

#include <algorithm>

namespace vt::client {

// Deleter for the decoder handle, which is stored untyped; it casts back before destroying.
void AudioDecoder::OpusFree::operator()(void* decoder) const {
  opus_decoder_destroy(static_cast<OpusDecoder*>(decoder));
}

AudioDecoder::AudioDecoder() = default;
AudioDecoder::~AudioDecoder() = default;
AudioDecoder::AudioDecoder(AudioDecoder&&) noexcept = default;
AudioDecoder& AudioDecoder::operator=(AudioDecoder&&) noexcept = default;

std::optional<DecodedAudio> AudioDecoder::decode(std::span<const uint8_t> packet, uint32_t sequence) {
  // Same number or up to 999 below the last accepted one, counted modulo 2^32:
  // a duplicate or a packet that came too late.
  if (last_audio_seq_ && static_cast<uint32_t>(*last_audio_seq_ - sequence) < kAudioLateWindow) return std::nullopt;
  // Recorded before any check below, so an empty, oversized or undecodable packet still counts as
  // seen.
  last_audio_seq_ = sequence;

  if (!decoder_) {
    int err = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(kAudioSampleRate, kAudioChannels, &err);
    if (!d || err != OPUS_OK) {
      if (d) opus_decoder_destroy(d);
      return std::nullopt;  // the next packet tries again
    }
    decoder_.reset(d);
  }
  if (packet.empty()) return std::nullopt;
  if (packet.size() > kMaxOpusPacketBytes) return std::nullopt;

  DecodedAudio out;
  out.sequence = sequence;
  // Zero-filled to the full capacity so the decoder can write a maximum-length frame.
  out.samples.assign(kMaxAudioPcmValues, 0.0f);
  const int n = opus_decode_float(static_cast<OpusDecoder*>(decoder_.get()), packet.data(),
                                  static_cast<opus_int32>(packet.size()), out.samples.data(),
                                  kMaxOpusSamplesPerChannel, 0);
  if (n < 0) return std::nullopt;
  // The decoder returns samples per channel; for example 960 per channel with 2 channels keeps
  // 1920 values, capped at the buffer size.
  out.samples.resize(std::min(static_cast<std::size_t>(n) * kAudioChannels, kMaxAudioPcmValues));
  return out;
}

}  // namespace vt::client
