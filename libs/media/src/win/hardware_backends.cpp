#include "vt/media/decoder.h"

namespace vt::media {

// The Windows FFmpeg is built with D3D11VA and NVDEC only.
std::vector<HwBackend> hardware_backends() { return {HwBackend::D3d11va, HwBackend::Cuda}; }

}  // namespace vt::media
