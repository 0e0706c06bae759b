#include "hevc_streams.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace vt::media::testing {

bool make_hevc(const std::filesystem::path& path, const StreamSpec& s) {
  std::string cmd = fmt::format(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i {}=size={}x{}:rate=30 -frames:v {} -pix_fmt {} {} "
      "-c:v libx265 -preset ultrafast -x265-params "
      "log-level=error:pools=none:frame-threads=1:keyint={}:min-keyint={}:bframes=0:scenecut=0:info=0:repeat-headers=1 -f hevc '{}'",
      s.source, s.width, s.height, s.frames, s.pix_fmt, s.full_range ? "-color_range pc" : "-color_range tv",
      s.keyint, s.keyint, path.string());
  return std::system(cmd.c_str()) == 0;
}

std::optional<Bytes> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<Bytes> ffmpeg_rawvideo(const std::filesystem::path& hevc) {
  auto out = hevc;
  out += ".yuv";
  std::string cmd = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y -i '{}' -f rawvideo '{}'",
                                hevc.string(), out.string());
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return read_bytes(out);
}

std::vector<NalPos> nal_units(const Bytes& b) {
  std::vector<NalPos> out;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      std::size_t h = i + 3;
      if (h + 1 < b.size()) out.push_back({h, (b[h] >> 1) & 0x3F});
      i = h;
    }
  }
  return out;
}

std::vector<Bytes> split_access_units(const Bytes& b) {
  // Start of each NAL unit including its start code (3 or 4 bytes).
  auto nals = nal_units(b);
  std::vector<std::size_t> starts;
  for (auto& n : nals) {
    std::size_t s = n.header - 3;
    if (s > 0 && b[s - 1] == 0) --s;
    starts.push_back(s);
  }
  std::vector<Bytes> aus;
  std::size_t au_start = 0;
  bool have_vcl = false;
  for (std::size_t k = 0; k < nals.size(); ++k) {
    int t = nals[k].type;
    bool vcl = t < 32;
    bool first_slice = vcl && nals[k].header + 2 < b.size() && (b[nals[k].header + 2] & 0x80) != 0;
    bool starts_au = (vcl && first_slice) || (!vcl && (t <= 35 || t == 39 || (t >= 41 && t <= 44)));
    if (have_vcl && starts_au) {
      aus.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(au_start), b.begin() + static_cast<std::ptrdiff_t>(starts[k]));
      au_start = starts[k];
      have_vcl = false;
    }
    if (vcl) have_vcl = true;
  }
  if (au_start < b.size()) aus.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(au_start), b.end());
  return aus;
}

}  // namespace vt::media::testing
