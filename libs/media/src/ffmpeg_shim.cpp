// The FFmpeg side of the HEVC decoder: every FFmpeg call of the media module
// lives here. Written against libavcodec 59 / libavutil 57 (FFmpeg 5.1).
#include "vt/media/ffmpeg_shim.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "vt/base/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "d3d11_device.h"

namespace vt::media {

// A decoder handed out as an opaque handle. `codec->opaque` points back here so the get_format
// callback can record whether FFmpeg took the hardware format, and shim_status reads `hw_used` and
// `sw_fallback` from here.
struct ShimDecoder {
  AVCodecContext* codec = nullptr;
  AVBufferRef* device = nullptr;
  AVPixelFormat hw_pix_fmt = AV_PIX_FMT_NONE;
  int32_t allow_software = 0;
  int32_t hw_used = 0;
  int32_t sw_fallback = 0;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Destination of hardware-to-system-memory copies.
  AVFrame* transfer = nullptr;
  AVFrame* described = nullptr;  // `frame` or `transfer`: the picture the last receive described
};

namespace {

// Set while this thread asks FFmpeg for a hardware device: a missing driver
// (no libcuda on a PC without NVIDIA) is an answer of that probe, not a fault.
thread_local bool t_probing_device = false;

// FFmpeg's log, through ours: lines up to the level set, each as one
// diagnostic line; quiet while a hardware device is being probed.
void ffmpeg_log(void* avcl, int level, const char* fmt, va_list vl) {
  // Messages above the set level are dropped. While a device is probed, only fatal and panic
  // messages pass.
  if (level > av_log_get_level()) return;
  if (t_probing_device && level > AV_LOG_FATAL) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  // av_log_format_line2 consumes the list it gets, and `vl` belongs to the caller, so a copy is
  // used. Lines longer than the buffer are truncated.
  va_copy(copy, vl);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) vt::base::log_line(text);
}

// Keeps the probing flag set for one scope. Copies are deleted because a copy's destructor would
// clear the flag early.
struct ProbingDevice {
  ProbingDevice() { t_probing_device = true; }
  ~ProbingDevice() { t_probing_device = false; }
  ProbingDevice(const ProbingDevice&) = delete;
  ProbingDevice& operator=(const ProbingDevice&) = delete;
};

// FFmpeg's error codes fold into the shim's few codes: any non-negative value is success, and
// unlisted errors become kShimError.
int shim_map_error(int err) {
  if (err >= 0) return kShimOk;
  if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS)) return kShimUnsupported;
  if (err == AVERROR_DECODER_NOT_FOUND || err == AVERROR_ENCODER_NOT_FOUND) return kShimNotFound;
  if (err == AVERROR_EOF) return kShimEof;
  if (err == AVERROR(ENOMEM)) return kShimNoMemory;
  if (err == AVERROR(EAGAIN)) return kShimAgain;
  return kShimError;
}

// FFmpeg's free functions accept null members, so half-built decoders are released the same way.
void release(ShimDecoder* s) {
  if (s == nullptr) return;
  avcodec_free_context(&s->codec);
  av_buffer_unref(&s->device);
  av_packet_free(&s->packet);
  av_frame_free(&s->frame);
  av_frame_free(&s->transfer);
  delete s;
}

// FFmpeg offers a list ending in NONE. The hardware format chosen at open wins and marks hardware
// in use. Otherwise, when software is allowed, the first non-hwaccel format is taken and marked as
// a fallback; if there is none, NONE is returned either way. For a context without a device,
// hw_pix_fmt is NONE, which the loop never reaches, so it always takes the software path.
AVPixelFormat shim_get_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
  auto* s = static_cast<ShimDecoder*>(ctx->opaque);
  AVPixelFormat first_software = AV_PIX_FMT_NONE;
  bool have_software = false;
  for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == s->hw_pix_fmt) {
      s->hw_used = 1;
      s->sw_fallback = 0;
      return *p;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
    if (!have_software && desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) {
      first_software = *p;
      have_software = true;
    }
  }
  s->hw_used = 0;
  if (s->allow_software != 0) {
    s->sw_fallback = 1;
    return first_software;
  }
  av_log(ctx, AV_LOG_ERROR, "vt-media: niente decodifica hardware per questo flusso e software non consentito\n");
  s->sw_fallback = 0;
  return AV_PIX_FMT_NONE;
}

// The YUVJ variants map like their plain counterparts; the range comes from color_range instead.
FrameKind kind_of(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return FrameKind::Yuv420p;
    case AV_PIX_FMT_NV12:
      return FrameKind::Nv12;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      return FrameKind::Yuv444p;
    case AV_PIX_FMT_BGRA:
      return FrameKind::Bgra;
    case AV_PIX_FMT_D3D11:
      return FrameKind::D3d11;
    case AV_PIX_FMT_NV24:
      return FrameKind::Nv24;
    default:
      return FrameKind::Other;
  }
}

void shim_describe_frame(const AVFrame* f, bool hardware, FrameDesc* out) {
  // Zeroing first leaves unused plane slots null. For D3D11, data[0] is the texture and data[1]
  // its array index, and no planes are described.
  std::memset(out, 0, sizeof(*out));
  out->width = f->width;
  out->height = f->height;
  out->format = f->format;
  FrameKind kind = kind_of(f->format);
  out->kind = static_cast<uint8_t>(kind);
  out->full_range = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  out->colorspace = f->colorspace;
  // libavcodec 59 marks key frames in `key_frame` (the frame flag came later).
  out->keyframe = f->key_frame != 0 ? 1 : 0;
  out->hardware = hardware ? 1 : 0;
  out->pts = f->pts;
  if (kind == FrameKind::D3d11) {
    out->texture = f->data[0];
    out->texture_index = reinterpret_cast<intptr_t>(f->data[1]);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    out->data[i] = f->data[i];
    out->linesize[i] = f->linesize[i];
  }
}

int attach_device(ShimDecoder* s, AVHWDeviceType type, void* d3d11_device) {
  // A D3D11 device from the window is wrapped. Otherwise FFmpeg creates its own device of the type
  // with probe logging muted, and any failure counts as unsupported.
  if (type == AV_HWDEVICE_TYPE_D3D11VA && d3d11_device != nullptr) {
    // AVERROR(ENOSYS), "unsupported", where the system has no D3D11.
    if (int err = wrap_d3d11_device(&s->device, d3d11_device); err < 0) return shim_map_error(err);
  } else {
    ProbingDevice quiet;
    if (av_hwdevice_ctx_create(&s->device, type, nullptr, nullptr, 0) < 0) return kShimUnsupported;
  }
  // The codec takes its own reference; `s->device` keeps the other, which release() drops.
  s->codec->hw_device_ctx = av_buffer_ref(s->device);
  if (s->codec->hw_device_ctx == nullptr) return kShimNoMemory;
  return kShimOk;
}

int open_into(ShimDecoder* s, const AVCodec* codec, const char* device_type, void* d3d11_device) {
  // With a device type, the HEVC decoder must list a device-context config for it, and that
  // config's pixel format is what get_format looks for. An empty or null type leaves a
  // software-only context.
  if (device_type != nullptr && device_type[0] != '\0') {
    AVHWDeviceType type = av_hwdevice_find_type_by_name(device_type);
    if (type == AV_HWDEVICE_TYPE_NONE) return kShimUnsupported;
    bool found = false;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
      if (config == nullptr) break;
      if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 && config->device_type == type) {
        s->hw_pix_fmt = config->pix_fmt;
        found = true;
        break;
      }
    }
    if (!found) return kShimUnsupported;
    if (int r = attach_device(s, type, d3d11_device); r != kShimOk) return r;
  }
  s->codec->opaque = s;
  s->codec->get_format = shim_get_format;
  // Low delay, an automatic thread count and slice threading only, which unlike frame threading
  // holds back no frames.
  s->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  s->codec->thread_count = 0;
  s->codec->thread_type = FF_THREAD_SLICE;
  return shim_map_error(avcodec_open2(s->codec, codec, nullptr));
}

}  // namespace

void ffmpeg_set_log_level(int level) {
  // The level and the callback are installed together.
  av_log_set_level(level);
  av_log_set_callback(ffmpeg_log);
}

bool shim_hw_type_available(const char* device_type) {
  // Needs a known name and a type this FFmpeg build lists; no device is created.
  if (device_type == nullptr) return false;
  AVHWDeviceType type = av_hwdevice_find_type_by_name(device_type);
  if (type == AV_HWDEVICE_TYPE_NONE) return false;
  for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
       t = av_hwdevice_iterate_types(t)) {
    if (t == type) return true;
  }
  return false;
}

int shim_open_hevc_decoder(const char* device_type, int allow_software, void* d3d11_device, ShimDecoder** out) {
  // On every failure the partly built decoder is released and `*out` stays null.
  if (out != nullptr) *out = nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (codec == nullptr) return kShimNotFound;
  auto* s = new (std::nothrow) ShimDecoder{};
  if (s == nullptr) return kShimNoMemory;
  s->hw_pix_fmt = AV_PIX_FMT_NONE;
  s->allow_software = allow_software != 0 ? 1 : 0;
  s->codec = avcodec_alloc_context3(codec);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  s->transfer = av_frame_alloc();
  if (s->codec == nullptr || s->packet == nullptr || s->frame == nullptr || s->transfer == nullptr) {
    release(s);
    return kShimNoMemory;
  }
  int r = open_into(s, codec, device_type, d3d11_device);
  if (r != kShimOk) {
    release(s);
    return r;
  }
  if (out != nullptr) *out = s;
  return kShimOk;
}

// Data is copied into a fresh packet with dts equal to pts, and the packet is unreferenced after
// sending. Null or empty data sends a flush, and oversize data is refused before any allocation.
int shim_send_packet(ShimDecoder* s, const uint8_t* data, std::size_t length, int64_t pts) {
  if (s == nullptr) return kShimError;
  int err = 0;
  if (data != nullptr && length > 0) {
    if (length > kShimMaxPacket) return kShimTooLarge;
    av_packet_unref(s->packet);
    err = av_new_packet(s->packet, static_cast<int>(length));
    if (err < 0) return shim_map_error(err);
    std::memcpy(s->packet->data, data, length);
    s->packet->pts = pts;
    s->packet->dts = pts;
    err = avcodec_send_packet(s->codec, s->packet);
    av_packet_unref(s->packet);
  } else {
    err = avcodec_send_packet(s->codec, nullptr);
  }
  return shim_map_error(err);
}

int shim_status(const ShimDecoder* s) {
  if (s == nullptr) return kShimStatusUndecided;
  // Hardware wins over fallback; a null handle reads as undecided.
  if (s->hw_used != 0) return kShimStatusHardware;
  if (s->sw_fallback != 0) return kShimStatusSoftwareFallback;
  return kShimStatusUndecided;
}

int shim_receive_frame(ShimDecoder* s, int zero_copy, FrameDesc* out) {
  if (s == nullptr || out == nullptr) return kShimError;
  // Unreferencing both frames invalidates the pointers of the previous description and of any
  // picture not kept.
  av_frame_unref(s->frame);
  av_frame_unref(s->transfer);
  s->described = nullptr;
  int err = avcodec_receive_frame(s->codec, s->frame);
  if (err < 0) return shim_map_error(err);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(s->frame->format));
  if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) {
    shim_describe_frame(s->frame, false, out);
    s->described = s->frame;
    return kShimOk;
  }
  // A zero-copy D3D11 frame is described in place but not recorded as described, so
  // shim_keep_frame returns null for it.
  if (zero_copy != 0 && s->frame->format == AV_PIX_FMT_D3D11) {
    shim_describe_frame(s->frame, true, out);
    return kShimOk;
  }
  // Other hardware frames are copied to system memory, and their pts, key flag and range are
  // copied along.
  err = av_hwframe_transfer_data(s->transfer, s->frame, 0);
  if (err >= 0) err = av_frame_copy_props(s->transfer, s->frame);
  if (err < 0) return shim_map_error(err);
  shim_describe_frame(s->transfer, true, out);
  s->described = s->transfer;
  return kShimOk;
}

void shim_free_decoder(ShimDecoder* s) { release(s); }

ShimFrame* shim_keep_frame(ShimDecoder* s) {
  // Only a frame described from its own buffers can be kept. It moves out, so a second call
  // returns null until the next receive.
  if (s == nullptr || s->described == nullptr || s->described->buf[0] == nullptr) return nullptr;
  AVFrame* kept = av_frame_alloc();
  if (kept == nullptr) return nullptr;
  // The references move over: the buffers stay where they are (FFmpeg's pool
  // gets them back when the kept frame goes).
  av_frame_move_ref(kept, s->described);
  s->described = nullptr;
  return reinterpret_cast<ShimFrame*>(kept);
}

void shim_release_frame(ShimFrame* frame) {
  auto* f = reinterpret_cast<AVFrame*>(frame);
  av_frame_free(&f);
}

const ShimApi& ffmpeg_shim() {
  // Built once, with the functions in ShimApi's member order.
  static const ShimApi api{shim_hw_type_available, shim_open_hevc_decoder, shim_send_packet,
                           shim_status,            shim_receive_frame,     shim_free_decoder,
                           shim_keep_frame,        shim_release_frame};
  return api;
}

}  // namespace vt::media
