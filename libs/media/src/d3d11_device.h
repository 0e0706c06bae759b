#pragma once
// The decoder's use of a D3D11 device that the window owns (Windows only).
struct AVBufferRef;

namespace vt::media {

// Makes `*device` FFmpeg's D3D11VA device over `d3d11_device` (an
// ID3D11Device, which gains a reference). Returns 0, or FFmpeg's error:
// AVERROR(ENOSYS) where the system has no D3D11.
int wrap_d3d11_device(AVBufferRef** device, void* d3d11_device);

}  // namespace vt::media
