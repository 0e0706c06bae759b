#pragma once
// HEVC decoding with hardware back ends and a software fall-back.
//
// A `Decoder` walks an ordered list of back ends, opening the first that
// works; when FFmpeg finds mid-stream that the hardware cannot decode the
// stream and falls back to software, the decoder reopens further down the
// list (or settles on software when only software remains). Every picture
// comes out as three Y', Cb, Cr planes on FFmpeg's reference-counted picture
// buffer (no copy: FFmpeg's buffer pool gets it back when the last plane
// goes); semi-planar pictures of hardware back ends are split into planes of
// their own.
//
// A `Decoder` belongs to one thread at a time (the decode thread); the probe
// opens and frees its own decoders on the thread that calls it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vt/media/ffmpeg_shim.h"
#include "vt/media/plane.h"

namespace vt::media {

enum class HwBackend : uint8_t {
  D3d11va = 0,
  Cuda = 1,
  VideoToolbox = 2,
  Vaapi = 3,
  Software = 4,
};

// FFmpeg's hardware device type name ("d3d11va", "cuda", "videotoolbox",
// "vaapi"); none for `Software`.
std::optional<std::string_view> device_type_name(HwBackend backend);

// The name shown to the user: "D3D11VA", "NVDEC", "VideoToolbox", "VA-API", "software".
std::string_view display_name(HwBackend backend);

// This platform's hardware back ends, in the order they are tried: D3D11VA
// and NVDEC; on Linux VA-API after them (the FFmpeg of Windows has none).
std::vector<HwBackend> hardware_backends();
// The back ends tried when nothing else is asked: the hardware ones, then
// software.
std::vector<HwBackend> default_backends();

struct DecoderConfig {
  std::vector<HwBackend> backends = default_backends();
  void* d3d11_device = nullptr;  // caller-owned ID3D11Device, never set by the application
  bool zero_copy = false;        // hand out D3D11 textures instead of planes
  const ShimApi* shim = nullptr; // null: FFmpeg; tests put a stand-in here
};

// A picture in memory. Chroma planes are width x height (4:4:4) or
// ((width + 1) / 2) x ((height + 1) / 2) (4:2:0); rows are `stride` apart.
struct Planes {
  Plane y;
  Plane cb;
  Plane cr;
  uint32_t width = 0;
  uint32_t height = 0;
  bool chroma444 = false;
  bool full_range = false;
  int64_t pts = 0;
  bool keyframe = false;
  HwBackend backend = HwBackend::Software;
};

// A Direct3D 11 texture picture (zero-copy mode only).
struct Texture {
  void* texture = nullptr;
  intptr_t index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t pts = 0;
  bool keyframe = false;
  HwBackend backend = HwBackend::Software;
};

using DecodedFrame = std::variant<Planes, Texture>;

struct DecodeError {
  enum class Kind { NoDecoder, DecodeFailed, UnsupportedFormat, OutOfMemory, Other };
  Kind kind = Kind::Other;
  int format = -1;  // FFmpeg pixel format of an UnsupportedFormat picture

  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

class Decoder {
 public:
  // Opens the first back end of `config.backends` that works. An empty list,
  // or a list none of which opens for want of support, gives `NoDecoder`.
  static std::expected<Decoder, DecodeError> open(DecoderConfig config);

  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // Decodes one access unit (Annex-B, one picture) stamped with `pts` and
  // returns every picture that became ready. Empty input sends nothing.
  std::expected<std::vector<DecodedFrame>, DecodeError> decode_video_packet(std::span<const uint8_t> access_unit,
                                                                            int64_t pts);

  HwBackend backend() const { return backend_; }
  std::size_t index() const { return index_; }
  bool settled() const { return settled_; }
  const DecoderConfig& config() const { return config_; }

 private:
  explicit Decoder(DecoderConfig config);
  std::expected<void, DecodeError> open_backend_from(std::size_t position);
  std::expected<std::vector<DecodedFrame>, DecodeError> drain_decoded_frames();
  void free_shim();

  DecoderConfig config_;
  const ShimApi* shim_api_ = nullptr;
  ShimDecoder* shim_ = nullptr;
  std::size_t index_ = 0;
  bool settled_ = false;
  HwBackend backend_ = HwBackend::Software;
};

// True for `Software`; otherwise whether FFmpeg was built with the device type.
bool hw_backend_available(HwBackend backend);
bool hw_backend_available(HwBackend backend, const ShimApi& shim);

}  // namespace vt::media
