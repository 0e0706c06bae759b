// The sequence parameter set reader against streams made by ffmpeg/libx265,
// compared with what ffprobe and FFmpeg's own header parser report.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "vt/proto/hevc_sps.h"
#include "vt/proto/wire.h"
#include "vt/stream_fixtures/annex_b.h"
#include "vt/stream_fixtures/hevc_file.h"

namespace vt::proto {
namespace {

namespace fs = std::filesystem;

// Encodes short HEVC streams with the ffmpeg command line and libx265, reads their first sequence
// parameter set with parse_hevc_sps, and checks the result against ffprobe's stream fields and the
// field lines printed by FFmpeg's trace_headers filter. run collects a shell command's whole
// standard output, or nothing if the pipe cannot be opened; probe and trace_sps turn that text
// into maps keyed by field name. The fixture owns one temporary directory per process for the
// files it writes. Each StreamCase names a size, pixel format and x265 options, with the chroma
// format, bit depth and profile expected back. Without ffmpeg and libx265 each case is skipped.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The pipeline's exit status is grep's, so a missing ffmpeg leaves grep nothing to match and
// counts as no tools, just like an ffmpeg built without libx265.
bool have_tools() { return std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265") == 0; }

// key=value lines of `ffprobe -of default=noprint_wrappers=1`.
std::map<std::string, std::string> probe(const fs::path& file) {
  // Only the first video stream is asked for, and the path is put in single quotes so that spaces
  // in the temporary path survive the shell.
  std::istringstream in(run("ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=width,height,coded_width,coded_height,pix_fmt,profile,level "
                            "-of default=noprint_wrappers=1 '" + file.string() + "'"));
  std::map<std::string, std::string> kv;
  // Each line is split at its first '=', so a value that itself holds '=' stays whole; lines
  // without one are skipped, and a repeated key keeps the last value.
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Fields of the first sequence parameter set as FFmpeg's trace_headers filter
// prints them (the value after the last '=').
std::map<std::string, long long> trace_sps(const fs::path& file) {
  // Stream copy through the filter decodes nothing. The 2>&1 is needed because trace_headers logs
  // to standard error, and the null muxer discards the packets.
  std::istringstream in(run("ffmpeg -hide_banner -nostdin -i '" + file.string() +
                            "' -c copy -bsf:v trace_headers -f null - 2>&1"));
  std::map<std::string, long long> fields;
  bool in_sps = false;
  for (std::string line; std::getline(in, line);) {
    // A sequence parameter set header turns collection on only while nothing has been collected
    // yet, so later sets, such as one repeated at each keyframe, are ignored; a picture parameter
    // set header turns collection off again.
    if (line.find("Sequence Parameter Set") != std::string::npos) in_sps = fields.empty();
    if (line.find("Picture Parameter Set") != std::string::npos) in_sps = false;
    if (!in_sps) continue;
    std::istringstream words(line);
    std::string w, name;
    std::vector<std::string> all;
    while (words >> w) all.push_back(w);
    // "[trace_headers @ 0x..] <bit> <name> <bits> = <value>"
    if (all.size() >= 7 && all[all.size() - 2] == "=") {
      // Index 4 is the field name after the three words of the log prefix and the bit position,
      // and the value is the last word. A name already seen keeps its first value, so a field
      // printed again later in the set does not overwrite it.
      name = all[4];
      if (!fields.count(name)) fields[name] = std::stoll(all.back());
    }
  }
  return fields;
}

// One encoder run and the answers expected from it. chroma is the chroma_format_idc and depth is
// the luma and chroma bit depth the reader must report; ffprobe_profile is compared as text with
// ffprobe's profile field.
struct StreamCase {
  const char* name;
  int width, height;  // picture size asked of the encoder
  const char* pix_fmt;
  const char* x265_params;
  uint32_t chroma, depth;
  const char* ffprobe_profile;
};

// Lets gtest print a case by its name instead of dumping its raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class HevcSpsPeer : public ::testing::TestWithParam<StreamCase> {
 protected:
  static void SetUpTestSuite() {
    // The process id in the directory name keeps concurrent runs of the suite from sharing files;
    // TearDownTestSuite deletes the whole tree afterwards.
    dir_ = fs::temp_directory_path() / ("vt-sps-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};
fs::path HevcSpsPeer::dir_;

TEST_P(HevcSpsPeer, MatchesFfprobe) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg with libx265 is not installed";
  const StreamCase& c = GetParam();
  // Each case writes its own file into the suite directory. For yuv444_odd (65 x 49) the source is
  // made 66 x 50, and the crop filter takes it back to 65 x 49.
  const fs::path file = dir_ / (std::string(c.name) + ".hevc");
  // Even-sized test source, cropped to the wanted (possibly odd) size.
  auto made = fixtures::make_hevc_file(
      file, {.width = c.width + c.width % 2,
             .height = c.height + c.height % 2,
             .frames = 4,
             .fps = 10,
             .keyint = 0,
             .pix_fmt = c.pix_fmt,
             .full_range = std::nullopt,
             .filters = "format=" + std::string(c.pix_fmt) + ",crop=" + std::to_string(c.width) + ":" +
                        std::to_string(c.height) + ":0:0",
             .preset = "",
             .x265_params = c.x265_params});
  // made carries an error text when the encode fails, which is printed with the failed assertion.
  ASSERT_TRUE(made) << made.error();
  // An unreadable file becomes an empty stream, which then fails the assertion below instead of
  // throwing.
  const Bytes stream = fixtures::read_file_bytes(file).value_or(Bytes{});
  std::optional<HevcSpsInfo> info;
  for (const auto& nal : fixtures::split_annex_b(stream)) {
    // Only the first NAL unit whose header matches the sequence parameter set type is parsed. info
    // stays empty if no such unit exists or if parsing it fails.
    if (nal.size() >= 1 && (nal[0] & kHevcNalTypeMask) == kHevcSpsHeaderBits) {
      info = parse_hevc_sps(nal);
      break;
    }
  }
  ASSERT_TRUE(info) << "no readable sequence parameter set in " << file;

  // operator[] on a missing key yields an empty string, so an absent ffprobe field fails its
  // comparison rather than being skipped.
  auto p = probe(file);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(std::to_string(info->display_width), p["width"]);
  EXPECT_EQ(std::to_string(info->display_height), p["height"]);
  EXPECT_EQ(std::to_string(info->coded_width), p["coded_width"]);
  EXPECT_EQ(std::to_string(info->coded_height), p["coded_height"]);
  // ffprobe's level is compared as text against the raw level_idc number, for example 93.
  EXPECT_EQ(std::to_string(info->level_idc), p["level"]);
  EXPECT_EQ(p["profile"], c.ffprobe_profile);
  EXPECT_EQ(p["pix_fmt"], c.pix_fmt);
  EXPECT_EQ(info->chroma_format_idc, c.chroma);
  EXPECT_EQ(info->bit_depth_luma, c.depth);
  EXPECT_EQ(info->bit_depth_chroma, c.depth);

  auto t = trace_sps(file);
  // Without this field the trace output was not understood at all; after this check, any other
  // missing key reads as 0 through operator[].
  ASSERT_TRUE(t.count("general_tier_flag")) << "trace_headers output not understood";
  EXPECT_EQ(info->tier_flag, t["general_tier_flag"] != 0);
  EXPECT_EQ(info->profile_idc, t["general_profile_idc"]);
  EXPECT_EQ(info->level_idc, t["general_level_idc"]);
  EXPECT_EQ(info->chroma_format_idc, t["chroma_format_idc"]);
  // Cases that ask x265 for temporal layers must produce sps_max_sub_layers_minus1 above 0, so the
  // reader's sub-layer skipping is exercised on real encoder output.
  if (std::string(c.x265_params).find("temporal-layers") != std::string::npos) {
    EXPECT_GT(t["sps_max_sub_layers_minus1"], 0) << "the stream should carry temporal sub-layers";
  }
  // A display size smaller than the coded size must go with a signalled conformance window, and
  // equal sizes with none.
  const bool cropped = info->display_width != info->coded_width || info->display_height != info->coded_height;
  EXPECT_EQ(cropped, t["conformance_window_flag"] != 0);
}

// The cases cover 8, 10 and 12 bits, chroma formats 1, 2 and 3, odd and even sizes and a high-tier
// level 5.1 stream. The lambda makes each case's name the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Streams, HevcSpsPeer,
    ::testing::Values(
        StreamCase{"yuv420_window_sublayers", 66, 50, "yuv420p", "temporal-layers=1", 1, 8, "Main"},
        StreamCase{"yuv420_exact", 64, 48, "yuv420p", "keyint=2", 1, 8, "Main"},
        StreamCase{"yuv444_odd", 65, 49, "yuv444p", "temporal-layers=1", 3, 8, "Rext"},
        StreamCase{"yuv420_10bit_high_tier", 64, 48, "yuv420p10le", "level-idc=51:high-tier=1", 1, 10, "Main 10"},
        StreamCase{"yuv422_10bit_window", 66, 50, "yuv422p10le", "keyint=2", 2, 10, "Rext"},
        StreamCase{"yuv444_12bit_odd", 65, 33, "yuv444p12le", "keyint=2", 3, 12, "Rext"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::proto
