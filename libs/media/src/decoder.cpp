#include "vt/media/decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vt::media {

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

std::vector<HwBackend> default_backends() {
  return {HwBackend::D3d11va, HwBackend::Cuda, HwBackend::Vaapi, HwBackend::Software};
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

DecodeError error_of(DecodeError::Kind kind, int format = -1) { return DecodeError{kind, format}; }

// Copies `rows` rows of `row_bytes` bytes from a strided source into `out`
// (packed). The buffer is filled by the copy itself, never cleared first.
bool copy_rows(std::vector<uint8_t>& out, const uint8_t* src, int32_t stride, std::size_t row_bytes,
               std::size_t rows) {
  out.clear();
  if (rows == 0 || row_bytes == 0) return true;
  if (src == nullptr || stride < 0 || static_cast<std::size_t>(stride) < row_bytes) return false;
  out.reserve(row_bytes * rows);
  if (static_cast<std::size_t>(stride) == row_bytes) {
    out.insert(out.end(), src, src + row_bytes * rows);
    return true;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    out.insert(out.end(), src, src + row_bytes);
    src += stride;
  }
  return true;
}

}  // namespace

Decoder::Decoder(DecoderConfig config)
    : config_(std::move(config)), shim_api_(config_.shim != nullptr ? config_.shim : &ffmpeg_shim()) {}

Decoder::Decoder(Decoder&& other) noexcept
    : config_(std::move(other.config_)),
      shim_api_(other.shim_api_),
      shim_(std::exchange(other.shim_, nullptr)),
      index_(other.index_),
      settled_(other.settled_),
      backend_(other.backend_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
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

std::expected<Decoder, DecodeError> Decoder::open(DecoderConfig config) {
  if (config.backends.empty()) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
  Decoder d(std::move(config));
  d.index_ = 0;
  d.settled_ = false;
  d.backend_ = HwBackend::Software;
  if (auto r = d.open_backend_from(0); !r) return std::unexpected(r.error());
  return d;
}

std::expected<void, DecodeError> Decoder::open_backend_from(std::size_t position) {
  free_shim();
  const auto& list = config_.backends;
  if (position >= list.size()) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
  int last = kShimError;
  for (std::size_t i = position; i < list.size(); ++i) {
    std::optional<std::string_view> name = device_type_name(list[i]);
    std::string type = name ? std::string(*name) : std::string();
    ShimDecoder* handle = nullptr;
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
  if (access_unit.empty()) return std::vector<DecodedFrame>{};
  if (shim_ == nullptr) return std::unexpected(error_of(DecodeError::Kind::NoDecoder));
  int sent = shim_api_->send_packet(shim_, access_unit.data(), access_unit.size(), pts);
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
  if (sent < 0) return std::unexpected(error_of(DecodeError::Kind::DecodeFailed));
  return drain_decoded_frames();
}

std::expected<std::vector<DecodedFrame>, DecodeError> Decoder::drain_decoded_frames() {
  std::vector<DecodedFrame> out;
  for (;;) {
    FrameDesc desc{};
    int code = shim_api_->receive_frame(shim_, config_.zero_copy ? 1 : 0, &desc);
    if (code == kShimAgain || code == kShimEof) return out;
    if (code < 0) return std::unexpected(error_of(DecodeError::Kind::DecodeFailed));
    if (code != kShimOk) return std::unexpected(error_of(DecodeError::Kind::Other));

    auto kind = static_cast<FrameKind>(desc.kind);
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
    std::size_t cw = chroma444 ? p.width : (p.width + 1) / 2;
    std::size_t ch = chroma444 ? p.height : (p.height + 1) / 2;
    bool ok = copy_rows(p.y, desc.data[0], desc.linesize[0], p.width, p.height);
    if (ok && semi_planar) {
      std::vector<uint8_t> interleaved;
      ok = copy_rows(interleaved, desc.data[1], desc.linesize[1], 2 * cw, ch);
      if (ok) {
        p.cb.resize(cw * ch);
        p.cr.resize(cw * ch);
        for (std::size_t i = 0; i < cw * ch; ++i) {
          p.cb[i] = interleaved[2 * i];
          p.cr[i] = interleaved[2 * i + 1];
        }
      }
    } else if (ok) {
      ok = copy_rows(p.cb, desc.data[1], desc.linesize[1], cw, ch) &&
           copy_rows(p.cr, desc.data[2], desc.linesize[2], cw, ch);
    }
    if (!ok) return std::unexpected(error_of(DecodeError::Kind::Other));
    p.full_range = desc.full_range != 0;
    p.pts = desc.pts;
    p.keyframe = desc.keyframe != 0;
    p.backend = backend_;
    out.emplace_back(std::move(p));
  }
}

bool hw_backend_available(HwBackend backend, const ShimApi& shim) {
  if (backend == HwBackend::Software) return true;
  std::optional<std::string_view> name = device_type_name(backend);
  std::string type(name.value_or(""));
  return shim.hw_type_available(type.c_str());
}

bool hw_backend_available(HwBackend backend) { return hw_backend_available(backend, ffmpeg_shim()); }

}  // namespace vt::media
