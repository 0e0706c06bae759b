/*
 * Builds an HEVC decoder over the FFmpeg shim that walks an ordered list of back ends. Opening
 * tries each one in turn until one opens. Decoding watches the shim's status after packets to
 * detect FFmpeg switching to software inside a hardware context, and reopens from the next listed
 * back end while hardware ones remain. Decoded pictures come back as D3D11 textures or as Y/Cb/Cr
 * planes, which either hold FFmpeg's buffers or are copied into packed vectors. Each Decoder owns
 * one shim handle, freed on destruction, move-assignment and reopen, and every call goes through
 * the ShimApi chosen at construction.
 */
#include "vt/media/decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace vt::media {

// Software has no FFmpeg device type; nullopt makes the shim open a context without a hardware
// device.
std::optional<std::string_view> device_type_name(HwBackend backend) {
  switch (backend) {
    case HwBackend::D3d11va: return "d3d11va";
    case HwBackend::Cuda: return "cuda";
    case HwBackend::VideoToolbox: return "videotoolbox";
    case HwBackend::Vaapi: return "vaapi";
    case HwBackend::Software: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view display_name(HwBackend backend) {
  switch (backend) {
    case HwBackend::D3d11va: return "D3D11VA";
    case HwBackend::Cuda: return "NVDEC";
    case HwBackend::VideoToolbox: return "VideoToolbox";
    case HwBackend::Vaapi: return "VA-API";
    case HwBackend::Software: return "software";
  }
  return "software";
}

// Hardware back ends come first and software last, so opening reaches software only after every
// hardware one fails.
std::vector<HwBackend> default_backends() {
  std::vector<HwBackend> backends = hardware_backends();
  backends.push_back(HwBackend::Software);
  return backends;
}

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::NoDecoder: return "no usable HEVC decoder";
    case Kind::DecodeFailed: return "HEVC decoding failed";
    case Kind::UnsupportedFormat: return "unsupported pixel format " + std::to_string(format);
    case Kind::OutOfMemory: return "out of memory";
    case Kind::Other: return "decoder error";
  }
  return "decoder error";
}

namespace {

// `format` defaults to -1 for kinds that carry no pixel format.
DecodeError error_of(DecodeError::Kind kind, int format = -1) { return DecodeError{kind, format}; }

// Whether `rows` rows of `row_bytes` bytes, `stride` apart, can be read at `src`.
bool rows_readable(const uint8_t* src, int32_t stride, std::size_t row_bytes, std::size_t rows) {
  // An empty region counts as readable even with a null pointer. Otherwise only the pointer, the
  // stride's sign and whether the stride covers a row are checked.
  if (rows == 0 || row_bytes == 0) return true;
  return src != nullptr && stride >= 0 && static_cast<std::size_t>(stride) >= row_bytes;
}

// A packed copy of `rows` rows of `row_bytes` bytes of a strided source.
Plane copy_plane(const uint8_t* src, int32_t stride, std::size_t row_bytes, std::size_t rows) {
  // Rows are packed tightly: a stride of 2048 with row_bytes 1920 yields 1920 × rows bytes.
  std::vector<uint8_t> out(row_bytes * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::memcpy(out.data() + r * row_bytes, src + r * static_cast<std::size_t>(stride), row_bytes);
  }
  return Plane(std::move(out), row_bytes, rows);
}

// Splits interleaved Cb Cr rows (2 x `width` bytes each) into two packed planes.
void split_chroma(const uint8_t* src, int32_t stride, std::size_t width, std::size_t rows, Plane& cb, Plane& cr) {
  // Even bytes go to Cb and odd bytes to Cr, so a row B0 R0 B1 R1 becomes B0 B1 and R0 R1.
  std::vector<uint8_t> b(width * rows), r(width * rows);
  for (std::size_t row = 0; row < rows; ++row) {
    const uint8_t* in = src + row * static_cast<std::size_t>(stride);
    uint8_t* ob = b.data() + row * width;
    uint8_t* orr = r.data() + row * width;
    for (std::size_t i = 0; i < width; ++i) {
      ob[i] = in[2 * i];
      orr[i] = in[2 * i + 1];
    }
  }
  cb = Plane(std::move(b), width, rows);
  cr = Plane(std::move(r), width, rows);
}

}  // namespace

// A null config shim selects the process-wide FFmpeg shim.
Decoder::Decoder(DecoderConfig config)
    : config_(std::move(config)), shim_api_(config_.shim != nullptr ? config_.shim : &ffmpeg_shim()) {}

// The moved-from decoder loses its handle, so only one object frees it.
Decoder::Decoder(Decoder&& other) noexcept
    : config_(std::move(other.config_)),
      shim_api_(other.shim_api_),
      shim_(std::exchange(other.shim_, nullptr)),
      index_(other.index_),
      settled_(other.settled_),
      backend_(other.backend_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    // This decoder's own handle is freed before the other's is taken.
    free_shim();
    config_ = std::move(other.config_);
    shim_api_ = other.shim_api_;
    shim_ = std::exchange(other.shim_, nullptr);
    index_ = other.index_;
    settled_ = other.settled_;
    backend_ = other.backend_;
  }
  return *this;
}

Decoder::~Decoder() { free_shim(); }

void Decoder::free_shim() {
  if (shim_ != nullptr) {
    shim_api_->free_decoder(shim_);
    shim_ = nullptr;
  }
}

// An empty list fails at once with NoDecoder; on success the decoder sits on the first back end
// that opened.
std::expected<Decoder, DecodeError> Decoder::open(DecoderConfig config) {
  if (config.backends.empty()) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
  Decoder d(std::move(config));
  d.index_ = 0;
  d.settled_ = false;
  d.backend_ = HwBackend::Software;
  if (auto r = d.open_backend_from(0); !r) return std::unexpected(r.error());
  return d;
}

// Any current handle is freed first, then back ends from `position` onward are tried. The first
// that opens becomes current, and a software one is settled at once because nothing can fall back
// from it. When none opens, the last attempt's code picks the error: unsupported or not found give
// NoDecoder, no memory gives OutOfMemory, anything else gives Other.
std::expected<void, DecodeError> Decoder::open_backend_from(std::size_t position) {
  free_shim();
  const auto& list = config_.backends;
  if (position >= list.size()) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
  int last = kShimError;
  for (std::size_t i = position; i < list.size(); ++i) {
    std::optional<std::string_view> name = device_type_name(list[i]);
    std::string type = name ? std::string(*name) : std::string();
    ShimDecoder* handle = nullptr;
    // Software is always allowed, so a hardware context can fall back inside FFmpeg;
    // decode_video_packet detects that through the status.
    last = shim_api_->open_hevc_decoder(name ? type.c_str() : nullptr, 1, config_.d3d11_device, &handle);
    if (last == kShimOk && handle != nullptr) {
      shim_ = handle;
      index_ = i;
      backend_ = list[i];
      settled_ = list[i] == HwBackend::Software;
      return {};
    }
    if (handle != nullptr) shim_api_->free_decoder(handle);
  }
  switch (last) {
    case kShimUnsupported:
    case kShimNotFound: return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
    case kShimNoMemory: return std::unexpected(error_of(DecodeError::Kind::OutOfMemory));
    default: return std::unexpected(error_of(DecodeError::Kind::Other));
  }
}

std::expected<std::vector<DecodedFrame>, DecodeError> Decoder::decode_video_packet(
    std::span<const uint8_t> access_unit, int64_t pts) {
  // An empty unit succeeds with no frames and sends nothing.
  if (access_unit.empty()) return std::vector<DecodedFrame>{};
  if (shim_ == nullptr) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
  int sent = shim_api_->send_packet(shim_, access_unit.data(), access_unit.size(), pts);
  // Until the back end is settled, each packet checks which format FFmpeg chose, and Undecided
  // defers the check to the next packet. For [Cuda, Software], a Cuda fallback keeps this context
  // and labels it Software. For [Cuda] alone, nothing follows, so it fails with NoDecoder. For
  // [Cuda, Vaapi, Software], Vaapi is opened and the same packet is sent again.
  while (!settled_) {
    int status = shim_api_->status(shim_);
    if (status == kShimStatusUndecided) break;
    if (status == kShimStatusHardware) {
      settled_ = true;
      break;
    }
    // FFmpeg fell back to software inside this codec context.
    const auto& list = config_.backends;
    bool only_software_after = std::all_of(list.begin() + static_cast<std::ptrdiff_t>(index_ + 1), list.end(),
                                           [](HwBackend b) { return b == HwBackend::Software; });
    if (only_software_after) {
      if (index_ + 1 >= list.size()) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
      backend_ = HwBackend::Software;
      settled_ = true;
      break;
    }
    if (auto r = open_backend_from(index_ + 1); !r) return std::unexpected(r.error());
    sent = shim_api_->send_packet(shim_, access_unit.data(), access_unit.size(), pts);
  }
  // A failed send is judged only after the fallback check, which may have replaced it with a
  // resend's result.
  if (sent < 0) return std::unexpected(error_of(DecodeError::Kind::DecodeFailed));
  return drain_decoded_frames();
}

// Frames are received until the shim reports again or end of stream. Any failure discards the
// frames gathered so far.
std::expected<std::vector<DecodedFrame>, DecodeError> Decoder::drain_decoded_frames() {
  std::vector<DecodedFrame> out;
  for (;;) {
    FrameDesc desc{};
    int code = shim_api_->receive_frame(shim_, config_.zero_copy ? 1 : 0, &desc);
    if (code == kShimAgain || code == kShimEof) return out;
    if (code < 0) return std::unexpected(error_of(DecodeError::Kind::DecodeFailed));
    if (code != kShimOk) return std::unexpected(error_of(DecodeError::Kind::Other));

    auto kind = static_cast<FrameKind>(desc.kind);
    // D3D11 frames carry a texture and an array index instead of planes; non-positive sizes become
    // 0.
    if (kind == FrameKind::D3d11) {
      Texture t;
      t.texture = desc.texture;
      t.index = desc.texture_index;
      t.width = desc.width > 0 ? static_cast<uint32_t>(desc.width) : 0;
      t.height = desc.height > 0 ? static_cast<uint32_t>(desc.height) : 0;
      t.pts = desc.pts;
      t.keyframe = desc.keyframe != 0;
      t.backend = backend_;
      out.emplace_back(t);
      if (config_.zero_copy) return out;  // the next receive would release its surface
      continue;
    }
    // NV12 and NV24 interleave their chroma, and Yuv444p and NV24 have full-size chroma. Bgra and
    // Other are rejected with FFmpeg's format number.
    bool semi_planar = kind == FrameKind::Nv12 || kind == FrameKind::Nv24;
    bool chroma444 = kind == FrameKind::Yuv444p || kind == FrameKind::Nv24;
    if (kind != FrameKind::Yuv420p && kind != FrameKind::Nv12 && !chroma444) {
      return std::unexpected(error_of(DecodeError::Kind::UnsupportedFormat, desc.format));
    }
    if (desc.width <= 0 || desc.height <= 0) return std::unexpected(error_of(DecodeError::Kind::Other));

    Planes p;
    p.width = static_cast<uint32_t>(desc.width);
    p.height = static_cast<uint32_t>(desc.height);
    p.chroma444 = chroma444;
    const std::size_t w = p.width, h = p.height;
    // 4:2:0 chroma is half size rounded up: a 1921×1081 picture has 961×541 chroma planes.
    const std::size_t cw = chroma444 ? w : (w + 1) / 2;
    const std::size_t ch = chroma444 ? h : (h + 1) / 2;
    // Semi-planar chroma is one plane of 2 × cw bytes per row, while planar chroma needs both
    // planes readable.
    bool ok = rows_readable(desc.data[0], desc.linesize[0], w, h) &&
              (semi_planar ? rows_readable(desc.data[1], desc.linesize[1], 2 * cw, ch)
                           : rows_readable(desc.data[1], desc.linesize[1], cw, ch) &&
                                 rows_readable(desc.data[2], desc.linesize[2], cw, ch));
    if (ok) {
      // Planar pictures keep FFmpeg's buffers; without a kept reference (or
      // for semi-planar chroma) the planes are copied before the next receive.
      std::shared_ptr<ShimFrame> kept;
      // keep_frame moves the shim's references out, so it is called at most once per receive. Its
      // release function becomes the shared_ptr deleter, and each plane holds a copy of that
      // pointer.
      if (!semi_planar && shim_api_->keep_frame != nullptr && shim_api_->release_frame != nullptr) {
        if (ShimFrame* f = shim_api_->keep_frame(shim_)) kept = std::shared_ptr<ShimFrame>(f, shim_api_->release_frame);
      }
      auto plane = [&](int i, std::size_t row_bytes, std::size_t rows) {
        return kept ? Plane(kept, desc.data[i], row_bytes, rows, static_cast<std::size_t>(desc.linesize[i]))
                    : copy_plane(desc.data[i], desc.linesize[i], row_bytes, rows);
      };
      p.y = plane(0, w, h);
      if (semi_planar) {
        split_chroma(desc.data[1], desc.linesize[1], cw, ch, p.cb, p.cr);
      } else {
        p.cb = plane(1, cw, ch);
        p.cr = plane(2, cw, ch);
      }
    }
    // The kept reference, if any, is already dropped here, since `kept` lived only in the block
    // above.
    if (!ok) return std::unexpected(error_of(DecodeError::Kind::Other));
    p.full_range = desc.full_range != 0;
    p.pts = desc.pts;
    p.keyframe = desc.keyframe != 0;
    p.backend = backend_;
    out.emplace_back(std::move(p));
  }
}

bool hw_backend_available(HwBackend backend, const ShimApi& shim) {
  // Software always counts as available; hardware needs a device type that the shim reports as
  // available.
  if (backend == HwBackend::Software) return true;
  std::optional<std::string_view> name = device_type_name(backend);
  std::string type(name.value_or(""));
  return shim.hw_type_available(type.c_str());
}

bool hw_backend_available(HwBackend backend) { return hw_backend_available(backend, ffmpeg_shim()); }

}  // namespace vt::media
