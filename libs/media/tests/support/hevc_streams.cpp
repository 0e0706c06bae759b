/*
 * Wraps the stream-fixture helpers for the media tests. make_hevc copies each StreamSpec field
 * into the fixture's options and prints the fixture's error text to stderr. ffmpeg_rawvideo runs
 * the ffmpeg command line to decode the stream into a ".yuv" file beside it, then reads that file
 * back. nal_units scans Annex-B bytes for start codes.
 */
#include "hevc_streams.h"

#include <fmt/core.h>

#include "vt/stream_fixtures/annex_b.h"
#include "vt/stream_fixtures/hevc_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace vt::media::testing {

bool make_hevc(const std::filesystem::path& path, const StreamSpec& s) {
  auto made = fixtures::make_hevc_file(path, {.width = s.width,
                                              .height = s.height,
                                              .frames = s.frames,
                                              .keyint = s.keyint,
                                              .pix_fmt = s.pix_fmt,
                                              .full_range = s.full_range,
                                              .source = s.source});
  if (!made) std::fprintf(stderr, "%s\n", made.error().c_str());
  return made.has_value();
}

std::optional<Bytes> read_bytes(const std::filesystem::path& path) { return fixtures::read_file_bytes(path); }

std::optional<Bytes> ffmpeg_rawvideo(const std::filesystem::path& hevc) {
  auto out = hevc;
  out += ".yuv";
  std::string cmd = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y -i '{}' -f rawvideo '{}'",
                                hevc.string(), out.string());
  // A nonzero status from the shell or ffmpeg gives none, and no file is read.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return read_bytes(out);
}

std::vector<NalPos> nal_units(const Bytes& b) {
  std::vector<NalPos> out;
  // For 00 00 01 40 01, the match at i=0 gives h=3 and type (0x40>>1)&0x3F = 32. A four-byte start
  // code matches one byte later. Jumping to h skips the header.
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      std::size_t h = i + 3;
      if (h + 1 < b.size()) out.push_back({h, (b[h] >> 1) & 0x3F});
      i = h;
    }
  }
  return out;
}

std::vector<Bytes> split_access_units(const Bytes& b) { return fixtures::split_access_units(b); }

}  // namespace vt::media::testing
