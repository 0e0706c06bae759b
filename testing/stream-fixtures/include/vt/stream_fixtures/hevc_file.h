#pragma once
// HEVC files made at test time by the ffmpeg program with libx265, for tests
// that need what the real encoder writes at sizes, bit depths and options the
// in-process `HevcEncoder` does not take (odd sizes, 4:2:2, 10 and 12 bits,
// full range). annex_b.h cuts what they hold.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vt/proto/media.h"

namespace vt::fixtures {

struct HevcFileSpec {
  int width = 64;
  int height = 48;
  int frames = 6;
  int fps = 30;
  // A keyframe (IDR with the parameter sets in front) every `keyint` frames,
  // no B-frames, no scene cuts; 0 leaves these to x265.
  int keyint = 3;
  std::string pix_fmt = "yuv420p";  // yuv420p, yuv444p, yuv420p10le, ...
  std::optional<bool> full_range = false;  // none: the encoder's default
  std::string source = "testsrc2";         // lavfi source (testsrc2 rounds sizes to even; testsrc does not)
  std::string filters;                     // lavfi filters after the source, e.g. "format=yuv444p,crop=33:17:0:0"
  std::string preset = "ultrafast";        // empty: x265's default
  std::string x265_params;                 // more x265 parameters, "name=value:name=value"
};

// Encodes `spec` as raw Annex-B HEVC into `path` with x265 single-threaded
// (libx265 3.5 of Debian 12 writes out of bounds on pictures less than about 32
// lines high when it runs threads). The error is the command and its output.
std::expected<void, std::string> make_hevc_file(const std::filesystem::path& path, const HevcFileSpec& spec);

std::optional<proto::Bytes> read_file_bytes(const std::filesystem::path& path);

}  // namespace vt::fixtures
