// FFmpeg's D3D11VA device over the window's own D3D11 device, so decoded
// textures are shareable with it.
extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

#include <cerrno>

#include "../d3d11_device.h"

namespace vt::media {

int wrap_d3d11_device(AVBufferRef** device, void* d3d11_device) {
  *device = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
  if (*device == nullptr) return AVERROR(ENOMEM);
  auto* hw = reinterpret_cast<AVHWDeviceContext*>((*device)->data);
  auto* d3d = static_cast<AVD3D11VADeviceContext*>(hw->hwctx);
  d3d->device = static_cast<ID3D11Device*>(d3d11_device);
  d3d->device->AddRef();
  return av_hwdevice_ctx_init(*device);
}

}  // namespace vt::media
