// No D3D11 here: decoders use the devices FFmpeg opens itself (VA-API).
extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

#include "../d3d11_device.h"

namespace vt::media {

int wrap_d3d11_device(AVBufferRef** /*device*/, void* /*d3d11_device*/) { return AVERROR(ENOSYS); }

}  // namespace vt::media
