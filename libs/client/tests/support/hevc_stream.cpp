/*
 * Produces real HEVC access units for tests and lays them out in the host's payload forms.
 * make_hevc_stream either reads a per-build cache or runs ffmpeg on a test pattern, then
 * split_annex_b and split_units cut the bytes into NAL units and group them at access unit
 * delimiters. shared_stream keeps one default stream per process. single_payload, layered_payload
 * and expected_annex_b turn a unit into what the host sends and what the decoder should get, and
 * fragment_frame cuts a payload into fragments through the fixture cutter.
 */
#include "hevc_stream.h"

#include "vt/stream_fixtures/frame_cutter.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vt::test {
namespace {

// The HEVC NAL unit type is the six bits after the first bit of the first header byte; an empty
// unit gives -1, which matches no type tested below.
int nal_type(const proto::Bytes& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

void put_u32(proto::Bytes& out, uint32_t v) {
  // Big-endian: 0x00000102 appends the bytes 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

std::vector<proto::Bytes> split_annex_b(const proto::Bytes& s) {
  std::vector<proto::Bytes> out;
  std::size_t i = 0;
  auto find_start = [&](std::size_t from) -> std::size_t {
    // Searches for the three-byte start code 00 00 01; a four-byte start code is found at its last
    // three bytes, and its leading zero is trimmed from the unit before it.
    for (std::size_t k = from; k + 3 <= s.size(); ++k) {
      if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
    }
    // With no further start code, the last unit runs to the end of the stream.
    return s.size();
  };
  // Any bytes before the first start code are skipped.
  i = find_start(0);
  while (i < s.size()) {
    const std::size_t begin = i + 3;
    std::size_t next = find_start(begin);
    std::size_t end = next;
    while (end > begin && s[end - 1] == 0) --end;  // zero_byte of the next start code, trailing zeros
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(end));
    i = next;
  }
  return out;
}

namespace {

[[maybe_unused]] std::vector<AccessUnit> split_units(const proto::Bytes& bytes) {
  std::vector<AccessUnit> aus;
  for (auto& nal : split_annex_b(bytes)) {
    const int t = nal_type(nal);
    // An access unit delimiter opens a new unit; NAL units that come before any delimiter go into
    // a unit opened for them.
    if (t == 35 || aus.empty()) aus.emplace_back();
    if (t == 35) continue;  // access unit delimiter: starts the next unit, not sent
    AccessUnit& au = aus.back();
    // Types 32 to 34 are VPS, SPS and PPS; types 16 to 23 are IRAP pictures, which mark the unit
    // as a keyframe.
    if (t >= 32 && t <= 34) {
      au.parameter_sets.push_back(std::move(nal));
    } else {
      if (t >= 16 && t <= 23) au.keyframe = true;
      au.nal_units.push_back(std::move(nal));
    }
  }
  return aus;
}

[[maybe_unused]] proto::Bytes read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return proto::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<AccessUnit> make_hevc_stream(const StreamOptions& o) {
#ifdef _WIN32
  // The streams are made by ffmpeg with libx265, on Linux only.
  (void)o;
  return {};
#else
  namespace fs = std::filesystem;
  // The name records every option, so a cached file is reused only for identical settings.
  const std::string name = "testsrc2-" + std::to_string(o.width) + "x" + std::to_string(o.height) + "-" +
                           std::to_string(o.frames) + "f-" + std::to_string(o.fps) + "fps-k" +
                           std::to_string(o.keyint) + "-crf" + std::to_string(o.crf) + "-" + o.chroma + ".hevc";
  // Test processes of one build share what they made (each test runs in its own process).
#ifdef VT_BINARY_DIR
  const fs::path cache = fs::path(VT_BINARY_DIR) / "test-streams" / name;
  if (fs::exists(cache)) return split_units(read_all(cache));
#endif
  char tmpl[] = "/tmp/vt-hevc-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the new folder's path.
  if (!mkdtemp(tmpl)) return {};
  const fs::path dir = tmpl;
  const fs::path file = dir / name;
  // Equal keyint and min-keyint with scenecut off give keyframes at a fixed interval; aud=1 writes
  // the delimiters split_units groups by, and repeat-headers=1 repeats the parameter sets in the
  // stream.
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(o.width) + "x" +
      std::to_string(o.height) + ":rate=" + std::to_string(o.fps) + " -frames:v " + std::to_string(o.frames) +
      " -pix_fmt " + o.chroma + " -c:v libx265 -preset ultrafast -x265-params pools=none:frame-threads=1:keyint=" + std::to_string(o.keyint) +
      ":min-keyint=" + std::to_string(o.keyint) + ":scenecut=0:bframes=0:aud=1:repeat-headers=1:log-level=error:crf=" +
      std::to_string(o.crf) + " -f hevc '" + file.string() + "'";
  const int rc = std::system(cmd.c_str());
  std::vector<AccessUnit> aus;
  std::error_code ec;
  if (rc != 0) {
    std::fprintf(stderr, "ffmpeg failed (%d): %s\n", rc, cmd.c_str());
  } else {
    aus = split_units(read_all(file));
#ifdef VT_BINARY_DIR
    // Copy next to the cache entry, then rename: concurrent makers never see half a file.
    fs::create_directories(cache.parent_path(), ec);
    const fs::path part = cache.string() + "." + std::to_string(getpid());
    // The rename happens only if the copy succeeded; errors land in ec, and the stream is then
    // simply not cached.
    if (fs::copy_file(file, part, fs::copy_options::overwrite_existing, ec)) fs::rename(part, cache, ec);
#endif
  }
  // The temporary folder is removed whether or not ffmpeg succeeded.
  fs::remove_all(dir, ec);
  return aus;
#endif
}

const std::vector<AccessUnit>& shared_stream() {
  // A function-local static, so the stream is made on the first call and every later call returns
  // the same vector.
  static const std::vector<AccessUnit> stream = make_hevc_stream(StreamOptions{});
  return stream;
}

proto::Bytes length_prefixed(const std::vector<proto::Bytes>& nals) {
  proto::Bytes out;
  for (const auto& n : nals) {
    // Each NAL unit gets a four-byte big-endian length: a 5-byte unit becomes 00 00 00 05 followed
    // by its bytes.
    put_u32(out, static_cast<uint32_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

proto::Bytes single_payload(const AccessUnit& au) {
  // Parameter sets travel as their own list; only the other NAL units are length-prefixed.
  return proto::encode_media_body(proto::SinglePayload{au.parameter_sets, length_prefixed(au.nal_units)});
}

proto::Bytes layered_payload(const std::vector<const AccessUnit*>& layers) {
  proto::LayeredPayload body;
  for (const AccessUnit* au : layers) {
    body.units.push_back(proto::MediaUnit{au->keyframe, au->parameter_sets, length_prefixed(au->nal_units)});
  }
  return proto::encode_media_body(body);
}

proto::Bytes expected_annex_b(const AccessUnit& au) {
  proto::Bytes out;
  for (const auto* list : {&au.parameter_sets, &au.nal_units}) {
    for (const auto& n : *list) {
      // Each unit gets a four-byte start code, and all parameter sets come first, whatever their
      // place in the original stream.
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  return out;
}

std::vector<proto::VideoFragment> fragment_frame(const FrameHeader& h, const proto::Bytes& payload,
                                                 std::size_t fragment_size, uint8_t parity_groups) {
  proto::FrameFacts facts;
  facts.frame_id = h.frame_id;
  facts.timestamp = h.timestamp;
  facts.keyframe = h.keyframe;
  facts.ack_requested = h.ack_requested;
  facts.layered = h.layered;
  facts.reference_id = h.reference_id;
  fixtures::CutOptions options;
  options.fragment_payload_size = fragment_size;
  options.parity_groups = parity_groups;
  auto cut = fixtures::cut_frame(facts, payload, options);
  // A frame the cutter rejects yields no fragments.
  return cut ? cut->all() : std::vector<proto::VideoFragment>{};
}

}  // namespace vt::test
