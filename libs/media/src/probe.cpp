/*
 * Turns the user's decoder choice into a back-end list, checks it by really opening a decoder,
 * then decides whether HEVC 4:4:4 is worth asking for.
 */
#include "vt/media/probe.h"

namespace vt::media {

std::vector<HwBackend> backends_for(DecoderChoice choice) {
  switch (choice) {
    case DecoderChoice::Auto: return default_backends();
    case DecoderChoice::Hardware: return hardware_backends();
    case DecoderChoice::Software: return {HwBackend::Software};
  }
  // Reached only by a value outside the enumerators.
  return default_backends();
}

bool try_open_decoder(const std::vector<HwBackend>& backends, const ShimApi* shim) {
  DecoderConfig config;
  config.backends = backends;
  config.d3d11_device = nullptr;
  config.zero_copy = false;
  config.shim = shim;
  return Decoder::open(std::move(config)).has_value();
}

DecoderProbe probe_decoders(DecoderChoice choice, bool no444, const ShimApi* shim) {
  DecoderProbe probe;
  probe.backends = backends_for(choice);
  probe.usable = try_open_decoder(probe.backends, shim);
  // Only back ends known to decode HEVC 4:4:4 in hardware make it worth asking for.
  bool capable = false;
  // A null shim means the process-wide FFmpeg one, for the availability test.
  const ShimApi& api = shim != nullptr ? *shim : ffmpeg_shim();
  for (HwBackend b : probe.backends) {
    if ((b == HwBackend::Cuda || b == HwBackend::VideoToolbox) && hw_backend_available(b, api) &&
        try_open_decoder({b}, shim)) {
      capable = true;
      break;
    }
  }
  // A capable back end is not enough: the whole list must open too, and `no444` vetoes it.
  probe.four44 = !no444 && capable && probe.usable;
  return probe;
}

}  // namespace vt::media
