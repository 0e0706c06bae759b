// Received access units go straight to the HEVC decoder: whatever the bytes,
// decoding returns pictures or an error, never crashes. The input is cut into
// up to four access units at 0xFF 0xFE 0xFD markers (so a seed holding two
// pictures exercises reference handling), all sent to one software decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vt/media/decoder.h"
#include "vt/media/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vt::media::ffmpeg_set_log_level(-8);  // AV_LOG_QUIET
    return true;
  }();
  (void)quiet;
  vt::media::DecoderConfig config;
  config.backends = {vt::media::HwBackend::Software};
  auto decoder = vt::media::Decoder::open(config);
  if (!decoder) return 0;
  std::span<const uint8_t> rest(data, size);
  for (int unit = 0; unit < 4 && !rest.empty(); ++unit) {
    std::size_t cut = rest.size();
    for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
      if (rest[i] == 0xFF && rest[i + 1] == 0xFE && rest[i + 2] == 0xFD) {
        cut = i;
        break;
      }
    }
    auto frames = decoder->decode_video_packet(rest.first(cut), unit);
    if (frames) {
      for (auto& f : *frames) {
        if (auto* p = std::get_if<vt::media::Planes>(&f)) (void)vt::media::yuv_to_rgba(vt::media::yuv_view(*p));
      }
    }
    rest = rest.subspan(std::min(rest.size(), cut + 3));
  }
  return 0;
}
