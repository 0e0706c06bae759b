#pragma once
// The decoder probe: before a session starts, which back ends to try for the
// user's decoder choice, whether any of them opens, and whether 4:4:4 chroma
// may be asked of the host. Runs on the calling thread; opens and frees its
// own decoders.
#include <cstdint>
#include <vector>

#include "vt/media/decoder.h"

namespace vt::media {

// The "--decoder" option: "auto" (default), "hardware"/"hw", "software"/"sw".
enum class DecoderChoice : uint8_t { Auto = 0, Hardware = 1, Software = 2 };

struct DecoderProbe {
  std::vector<HwBackend> backends;
  bool four44 = false;  // 4:4:4 chroma may be asked for
  bool usable = false;  // a decoder opens over `backends`
};

// The back ends for a choice, in order of preference.
std::vector<HwBackend> backends_for(DecoderChoice choice);

// Whether a decoder opens over `backends` (it is freed at once).
bool try_open_decoder(const std::vector<HwBackend>& backends, const ShimApi* shim = nullptr);

// `no444` is set when the user asked for 4:2:0 only ("--420").
DecoderProbe probe_decoders(DecoderChoice choice, bool no444, const ShimApi* shim = nullptr);

}  // namespace vt::media
