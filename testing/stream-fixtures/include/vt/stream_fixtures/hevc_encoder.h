#pragma once
// HEVC test streams made at run time with libx265 through libavcodec, tuned
// the way a screen-streaming host runs its encoder: no B-frames, no lookahead,
// one access unit out for every picture in, a keyframe (IDR with VPS, SPS and
// PPS in front) on request and every N frames.
//
// Each access unit comes out split into its NAL units (start codes removed),
// parameter sets apart from the rest, so that a test host can lay it out as a
// frame payload (`single_payload`) and a test can compare the viewer's
// Annex-B output with `annex_b`.
//
// `ReferenceDecoder` is FFmpeg's software HEVC decoder behind the same
// `Picture` type, for checking what the encoder made (size, format, PSNR).
//
// Not thread-safe: one encoder or decoder per thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vt/proto/media.h"
#include "vt/stream_fixtures/annex_b.h"
#include "vt/stream_fixtures/picture.h"

namespace vt::fixtures {

struct EncoderOptions {
  int width = 64;  // 4:2:0 needs even sizes
  int height = 48;
  Chroma chroma = Chroma::Yuv420;
  int fps = 60;
  int keyframe_interval = 60;  // a keyframe every N frames; 0 = only the first and those requested
  int crf = 23;                // quality when `kbps` is 0 and `qp` is unset (lower is better)
  int kbps = 0;                // target bit rate; 0 = constant quality (`crf`)
  // A constant quantizer instead (when >= 0 and `kbps` is 0): each picture is
  // coded the same whatever came before it, so a keyframe of the same picture
  // decodes the same however many are asked for. Under `crf` a keyframe's
  // quality follows the rate control's history.
  int qp = -1;
  int threads = 1;             // x265 worker threads; 0 = x265's own choice
  std::string preset = "ultrafast";
};

struct AccessUnit {
  std::vector<proto::Bytes> parameter_sets;  // VPS, SPS, PPS in stream order, without start codes
  std::vector<proto::Bytes> nal_units;       // every other NAL unit in order (no access unit delimiters)
  bool keyframe = false;                     // holds an IRAP picture
  uint64_t frame_index = 0;                  // position in the encoder's output, from 0

  // The frame payload a host sends: parameter sets as the NAL list, then each
  // other NAL unit preceded by its uint32 big-endian length.
  proto::SinglePayload body() const;
  proto::Bytes single_payload() const;
  // 00 00 00 01 before each NAL unit, parameter sets first: what the viewer's
  // `to_annex_b` makes of `single_payload`.
  proto::Bytes annex_b() const;
};

class HevcEncoder {
 public:
  // Fails (with FFmpeg's or our reason) when libx265 is missing or refuses the options.
  static std::expected<HevcEncoder, std::string> open(const EncoderOptions& options);

  HevcEncoder(HevcEncoder&&) noexcept;
  HevcEncoder& operator=(HevcEncoder&&) noexcept;
  ~HevcEncoder();

  // Encodes the next picture (which must have the encoder's size and chroma
  // format) into one access unit; `force_keyframe` makes it an IDR picture.
  std::expected<AccessUnit, std::string> encode(const Picture& picture, bool force_keyframe = false);

  const EncoderOptions& options() const;
  uint64_t frames_encoded() const;

 private:
  struct State;
  explicit HevcEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Frame `index` of `moving_picture` (or the still test card when `still`),
// at the options' size, encoded: the usual way a test makes a short stream.
std::expected<std::vector<AccessUnit>, std::string> encode_pictures(const EncoderOptions& options, int frames,
                                                                    bool still = false);

class ReferenceDecoder {
 public:
  static std::expected<ReferenceDecoder, std::string> open();

  ReferenceDecoder(ReferenceDecoder&&) noexcept;
  ReferenceDecoder& operator=(ReferenceDecoder&&) noexcept;
  ~ReferenceDecoder();

  // Decodes one Annex-B access unit; the picture it yields (8-bit 4:2:0 or
  // 4:4:4 only), or an error.
  std::expected<Picture, std::string> decode(std::span<const uint8_t> annex_b);

 private:
  struct State;
  explicit ReferenceDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vt::fixtures
