#pragma once
// A thin C-style layer over FFmpeg's HEVC decoder.
//
// It owns every FFmpeg object behind an opaque handle and speaks plain integer
// result codes and a plain frame descriptor, so the decoder above it never
// touches FFmpeg types. One handle belongs to one thread at a time.
//
// `ShimApi` bundles the functions so that tests can put a scripted stand-in in
// place of FFmpeg (to play hardware back ends that this machine lacks).
#include <cstddef>
#include <cstdint>

namespace vt::media {

struct ShimDecoder;
struct ShimFrame;  // a reference to one received picture's buffers

// Result codes of the shim functions.
inline constexpr int kShimOk = 0;
inline constexpr int kShimAgain = 1;         // no picture ready (EAGAIN)
inline constexpr int kShimEof = 2;           // drained (AVERROR_EOF)
inline constexpr int kShimError = -1;        // anything else
inline constexpr int kShimNoMemory = -2;     // ENOMEM
inline constexpr int kShimNotFound = -3;     // decoder/encoder not found
inline constexpr int kShimUnsupported = -4;  // PATCHWELCOME, ENOSYS, no such device
inline constexpr int kShimTooLarge = -5;     // packet longer than kShimMaxPacket

// The largest packet FFmpeg takes: the largest signed 32-bit size less its
// 64 bytes of input padding.
inline constexpr std::size_t kShimMaxPacket = 0x7FFFFFBF;

// `shim_status` values.
inline constexpr int kShimStatusUndecided = 0;
inline constexpr int kShimStatusHardware = 1;
inline constexpr int kShimStatusSoftwareFallback = 2;

// What a received picture looks like in memory.
enum class FrameKind : uint8_t {
  Other = 0,
  Yuv420p = 1,  // planar 4:2:0 (YUV420P, YUVJ420P)
  Nv12 = 2,     // semi-planar 4:2:0
  Yuv444p = 3,  // planar 4:4:4 (YUV444P, YUVJ444P)
  Bgra = 4,     // packed BGRA
  Vuyx = 5,     // packed 4:4:4 (not produced by this FFmpeg, which lacks the format)
  D3d11 = 6,    // Direct3D 11 texture (zero copy)
  Nv24 = 7,     // semi-planar 4:4:4
};

// One received picture. Cleared whole, then filled, on every receive; the
// pointers stay valid until the next receive or the handle is freed.
struct FrameDesc {
  int32_t width;
  int32_t height;
  uint8_t kind;  // a FrameKind value
  int32_t format;
  int32_t full_range;
  int32_t colorspace;
  int32_t keyframe;
  int32_t hardware;
  int64_t pts;
  const uint8_t* data[4];
  int32_t linesize[4];
  void* texture;
  intptr_t texture_index;
};

// Sets FFmpeg's log level (16 = errors only) and routes FFmpeg's log lines
// through our diagnostics ("Vantrel: " on standard error). Asking for a
// hardware device that this PC lacks logs nothing.
void ffmpeg_set_log_level(int level);

// True when FFmpeg knows the hardware device type and was built with it.
bool shim_hw_type_available(const char* device_type);

// Opens an HEVC decoder, on the named hardware device type (null or empty:
// software). `allow_software` lets FFmpeg fall back to a software format when
// the hardware cannot decode the stream. `d3d11_device` is a caller-owned
// ID3D11Device or null. `*out` is written only on success (null otherwise).
int shim_open_hevc_decoder(const char* device_type, int allow_software, void* d3d11_device, ShimDecoder** out);

// Sends one access unit with its time stamp; no data (or length 0) starts draining.
int shim_send_packet(ShimDecoder* decoder, const uint8_t* data, std::size_t length, int64_t pts);

// 1 when the pixel-format callback chose the hardware format, 2 when it fell
// back to software, 0 before any decision.
int shim_status(const ShimDecoder* decoder);

// Receives the next picture into `out` (hardware pictures are copied to
// memory unless `zero_copy` keeps D3D11 textures as they are).
int shim_receive_frame(ShimDecoder* decoder, int zero_copy, FrameDesc* out);

// Frees everything; null is accepted.
void shim_free_decoder(ShimDecoder* decoder);

// Takes over the picture the last receive described: its data pointers stay
// valid past the next receive, until `shim_release_frame` (from any thread).
// Null when there is nothing to keep (no picture, or buffers that are not
// reference-counted); then the picture must be copied before the next receive.
ShimFrame* shim_keep_frame(ShimDecoder* decoder);

// Gives a kept picture back; null is accepted.
void shim_release_frame(ShimFrame* frame);

// The shim functions as one table.
struct ShimApi {
  bool (*hw_type_available)(const char*);
  int (*open_hevc_decoder)(const char*, int, void*, ShimDecoder**);
  int (*send_packet)(ShimDecoder*, const uint8_t*, std::size_t, int64_t);
  int (*status)(const ShimDecoder*);
  int (*receive_frame)(ShimDecoder*, int, FrameDesc*);
  void (*free_decoder)(ShimDecoder*);
  // Optional (a stand-in may leave them null: pictures are then copied).
  ShimFrame* (*keep_frame)(ShimDecoder*);
  void (*release_frame)(ShimFrame*);
};

// The table of the functions above (real FFmpeg).
const ShimApi& ffmpeg_shim();

}  // namespace vt::media
