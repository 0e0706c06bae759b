// The session's audio decoding over arbitrary packets and sequence numbers.
// Input: repeated records of uint32 big-endian sequence, uint16 big-endian
// length, that many packet bytes (a short last record takes what is left).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/client/audio_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::client::AudioDecoder decoder;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 6) {
    const uint32_t seq = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
    const std::size_t len = std::min<std::size_t>((std::size_t{in[4]} << 8) | in[5], in.size() - 6);
    const auto packet = in.subspan(6, len);
    in = in.subspan(6 + len);
    const auto previous = decoder.last_audio_seq();
    const auto pcm = decoder.decode(packet, seq);
    if (pcm) {
      // Whole stereo frames, never more than one packet can hold, and only for accepted numbers.
      if (pcm->samples.size() % 2 != 0 || pcm->samples.size() > vt::client::kMaxAudioPcmValues ||
          pcm->sequence != seq || packet.empty()) {
        std::abort();
      }
      if (previous && static_cast<uint32_t>(*previous - seq) < vt::client::kAudioLateWindow) std::abort();
    }
  }
  return 0;
}
