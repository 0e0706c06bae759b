#pragma once
// HEVC streams made at test time by ffmpeg/libx265 and split into access units
// (both by vt/stream_fixtures/hevc_file.h), and FFmpeg's own decode of them as
// raw planes (the reference).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vt/testing/temp_dir.h"

namespace vt::media::testing {

using Bytes = std::vector<uint8_t>;

using vt::testing::TempDir;

struct StreamSpec {
  int width = 64;
  int height = 48;
  int frames = 6;
  int keyint = 3;
  std::string pix_fmt = "yuv420p";  // yuv420p, yuv444p, yuv420p10le, ...
  bool full_range = false;
  std::string source = "testsrc2";  // lavfi source (testsrc2 rounds sizes to even; testsrc does not)
};

// Encodes a stream as raw Annex-B HEVC (no B-frames, parameter sets before every
// keyframe) into `path`; false on failure. The encoder runs single-threaded.
// (libx265 3.5 of Debian 12 writes out of bounds on pictures less than about 32
// lines high, e.g. 41x25 or 33x17, which crashes it at random: keep test
// pictures at least 32 lines high.)
bool make_hevc(const std::filesystem::path& path, const StreamSpec& spec);

// FFmpeg's decode of the stream, every picture's planes back to back.
std::optional<Bytes> ffmpeg_rawvideo(const std::filesystem::path& hevc);

std::optional<Bytes> read_bytes(const std::filesystem::path& path);

// Splits an Annex-B byte stream into access units (one picture each).
std::vector<Bytes> split_access_units(const Bytes& stream);

// The NAL unit type of the first NAL unit that starts at or after `offset`
// (start code included), with the offset of its header; none when no more.
struct NalPos {
  std::size_t header;  // offset of the 2-byte NAL header
  int type;
};
std::vector<NalPos> nal_units(const Bytes& stream);

}  // namespace vt::media::testing
