// Video frames built from real HEVC access units (libx265, made at test time):
// Annex-B units and the picture facts read from their sequence parameter sets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/hevc_stream.h"
#include "support/sim_network.h"
#include "vt/client/video_frame.h"

using namespace vt;
using client::build_video_frame;
using client::PictureSize;

namespace {

const test::AccessUnit* first_unit(const std::vector<test::AccessUnit>& s, bool keyframe) {
  for (const auto& au : s) {
    if (au.keyframe == keyframe) return &au;
  }
  return nullptr;
}

proto::MediaPayload plain(const test::AccessUnit& au, uint32_t id) {
  proto::MediaPayload p;
  p.frame_id = id;
  p.keyframe = au.keyframe;
  p.timestamp = 77;
  p.body = proto::SinglePayload{au.parameter_sets, test::length_prefixed(au.nal_units)};
  return p;
}

proto::MediaPayload layered(std::vector<const test::AccessUnit*> layers) {
  proto::MediaPayload p;
  p.frame_id = 9;
  p.keyframe = true;
  proto::LayeredPayload body;
  for (const auto* au : layers) {
    body.units.push_back(proto::MediaUnit{au->keyframe, au->parameter_sets, test::length_prefixed(au->nal_units)});
  }
  p.body = std::move(body);
  return p;
}

}  // namespace

TEST(VideoFrame, PlainFramesCarryAnnexBAndThePictureFacts) {
  const auto& s = test::shared_stream();
  ASSERT_FALSE(s.empty());
  const auto* key = first_unit(s, true);
  const auto* inter = first_unit(s, false);
  ASSERT_TRUE(key && inter);

  auto p = plain(*key, 1234);
  p.ack_requested = true;
  const auto f = build_video_frame(p, 12.5);
  ASSERT_EQ(f.units.size(), 1u);
  proto::Bytes joined = f.units[0].parameter_sets;
  joined.insert(joined.end(), f.units[0].data.begin(), f.units[0].data.end());
  EXPECT_EQ(joined, test::expected_annex_b(*key));  // bit-exact, parameter sets first
  EXPECT_TRUE(f.units[0].flag);
  EXPECT_EQ(f.size, (PictureSize{640, 360}));
  EXPECT_EQ(f.chroma_format, 1u);
  EXPECT_EQ(f.frame_id, 1234u);
  EXPECT_EQ(f.timestamp, 77u);
  EXPECT_EQ(f.latency_ms, 12.5);
  EXPECT_TRUE(f.keyframe);
  EXPECT_TRUE(f.ack_requested);
  EXPECT_FALSE(f.has_reference);

  // A frame without parameter sets has no picture facts.
  auto q = plain(*inter, 1235);
  q.reference_id = 1234;
  const auto g = build_video_frame(q, std::nullopt);
  EXPECT_TRUE(g.units[0].parameter_sets.empty());
  EXPECT_EQ(g.units[0].data, test::expected_annex_b(*inter));
  EXPECT_FALSE(g.units[0].flag);
  EXPECT_EQ(g.size, std::nullopt);
  EXPECT_EQ(g.chroma_format, std::nullopt);
  EXPECT_TRUE(g.has_reference);
  EXPECT_EQ(g.latency_ms, std::nullopt);
}

TEST(VideoFrame, LayersAddTheirHeightsWhenEachHasASequenceParameterSet) {
  const auto& s = test::shared_stream();
  ASSERT_FALSE(s.empty());
  const auto* key = first_unit(s, true);
  const auto* inter = first_unit(s, false);

  // A 4:4:4 stream of another size as the second layer.
  test::StreamOptions o;
  o.width = 320;
  o.height = 240;
  o.frames = 1;
  o.chroma = "yuv444p";
  const auto s444 = test::make_hevc_stream(o);
  ASSERT_EQ(s444.size(), 1u);

  const auto both = build_video_frame(layered({key, &s444[0]}), std::nullopt);
  ASSERT_EQ(both.units.size(), 2u);
  EXPECT_EQ(both.units[1].parameter_sets.size() + both.units[1].data.size(), test::expected_annex_b(s444[0]).size());
  EXPECT_EQ(both.size, (PictureSize{640, 360 + 240}));  // width of the first, heights summed
  EXPECT_EQ(both.chroma_format, 1u);

  const auto first_444 = build_video_frame(layered({&s444[0], key}), std::nullopt);
  EXPECT_EQ(first_444.chroma_format, 3u);
  EXPECT_EQ(first_444.size, (PictureSize{320, 600}));

  // One layer without a sequence parameter set: no size, but the chroma format of the first found.
  const auto partial = build_video_frame(layered({inter, &s444[0]}), std::nullopt);
  EXPECT_EQ(partial.size, std::nullopt);
  EXPECT_EQ(partial.chroma_format, 3u);
  EXPECT_FALSE(partial.units[0].flag);
  EXPECT_TRUE(partial.units[1].flag);
}

TEST(VideoFrame, OnlyTheFirstSequenceParameterSetOfAUnitCounts) {
  const auto& s = test::shared_stream();
  ASSERT_FALSE(s.empty());
  test::AccessUnit au = *first_unit(s, true);
  // A broken SPS ahead of the good one: the unit has no valid one.
  auto sps = std::find_if(au.parameter_sets.begin(), au.parameter_sets.end(),
                          [](const proto::Bytes& n) { return (n[0] & 0x7E) == 0x42; });
  ASSERT_NE(sps, au.parameter_sets.end());
  proto::Bytes broken(sps->begin(), sps->begin() + 4);
  au.parameter_sets.insert(au.parameter_sets.begin(), broken);
  const auto f = build_video_frame(plain(au, 1), std::nullopt);
  EXPECT_EQ(f.size, std::nullopt);
  EXPECT_EQ(f.chroma_format, std::nullopt);
  // An empty NAL unit before it is passed over.
  au.parameter_sets.front().clear();
  EXPECT_EQ(build_video_frame(plain(au, 1), std::nullopt).size, (PictureSize{640, 360}));
}

// End to end: a stream cut into fragments with parity, sent through a lossy, reordering
// network, reassembled and built into video frames decodes with FFmpeg to exactly the
// pictures of the encoder's own stream.
TEST(VideoFrame, ReassembledStreamDecodesLikeTheOriginal) {
  namespace fs = std::filesystem;
  const auto& s = test::shared_stream();
  ASSERT_FALSE(s.empty());
  test::SessionOptions o;
  o.frames = 120;
  o.parity_groups = 4;
  o.down.loss = 0.01;
  o.down.jitter = 0.002;
  o.down.duplicate = 0.05;
  const auto r = test::run_session(s, o);
  ASSERT_EQ(r.frames.size(), 120u) << "parity should have repaired 1% loss";

  proto::Bytes original, rebuilt;
  for (int i = 0; i < o.frames; ++i) {
    const auto a = test::expected_annex_b(s[static_cast<std::size_t>(i)]);
    original.insert(original.end(), a.begin(), a.end());
  }
  for (const auto& f : r.frames) {
    const auto frame = build_video_frame(f.payload, std::nullopt);
    for (const auto& u : frame.units) {
      rebuilt.insert(rebuilt.end(), u.parameter_sets.begin(), u.parameter_sets.end());
      rebuilt.insert(rebuilt.end(), u.data.begin(), u.data.end());
    }
  }
  EXPECT_EQ(rebuilt, original);

  char tmpl[] = "/tmp/vt-decode-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const fs::path dir = tmpl;
  auto md5s = [&](const proto::Bytes& bytes, const char* name) {
    const fs::path in = dir / (std::string(name) + ".hevc");
    const fs::path out = dir / (std::string(name) + ".md5");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f hevc -i '" + in.string() +
                            "' -f framemd5 '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text;
  };
  const auto want = md5s(original, "original");
  const auto got = md5s(rebuilt, "rebuilt");
  std::error_code ec;
  fs::remove_all(dir, ec);
  EXPECT_NE(want.find("0,        119,"), std::string::npos) << want.substr(0, 400);
  EXPECT_EQ(got, want);
}
