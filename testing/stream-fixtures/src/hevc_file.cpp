/*
 * Makes HEVC test files by running the ffmpeg command line on a lavfi source through libx265, and
 * reads files back as bytes. make_hevc_file captures ffmpeg's combined output and returns it
 * together with the command when the exit status is non-zero.
 */
#include "vt/stream_fixtures/hevc_file.h"

#include <fmt/core.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vt::fixtures {

std::expected<void, std::string> make_hevc_file(const std::filesystem::path& path, const HevcFileSpec& s) {
  std::string params = "log-level=error:pools=none:frame-threads=1";
  // With a keyint, keyframes come at that fixed interval, with no B-frames or scene cuts and with
  // parameter sets repeated. Extra x265_params are appended last.
  if (s.keyint > 0) {
    params += fmt::format(":keyint={0}:min-keyint={0}:bframes=0:scenecut=0:info=0:repeat-headers=1", s.keyint);
  }
  if (!s.x265_params.empty()) params += ":" + s.x265_params;
  std::string input = fmt::format("{}=size={}x{}:rate={}", s.source, s.width, s.height, s.fps);
  if (!s.filters.empty()) input += "," + s.filters;
  std::string cmd = fmt::format(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '{}' -frames:v {} -pix_fmt {}{} -c:v libx265{} "
      "-x265-params '{}' -f hevc '{}' 2>&1",
      input, s.frames, s.pix_fmt, s.full_range ? (*s.full_range ? " -color_range pc" : " -color_range tv") : "",
      s.preset.empty() ? "" : " -preset " + s.preset, params, path.string());
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::unexpected("cannot run: " + cmd);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  // Any non-zero status from pclose is returned as the command followed by ffmpeg's output.
  if (::pclose(p) != 0) return std::unexpected(cmd + "\n" + output);
  return {};
}

// Returns nullopt only when the file cannot be opened.
std::optional<proto::Bytes> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return proto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vt::fixtures
