#include "vt/media/decoder.h"

namespace vt::media {

// FFmpeg here offers VA-API too, after the two that need a GPU of their kind.
std::vector<HwBackend> hardware_backends() { return {HwBackend::D3d11va, HwBackend::Cuda, HwBackend::Vaapi}; }

}  // namespace vt::media
