// The stream source, live and prepared: frames carry counting (wrapping) ids
// and the stamps they were given, keyframe requests are honoured, and what a
// decoder makes of the fragments is the picture the source says it sent.
#include <gtest/gtest.h>

#include "vt/proto/hevc_sps.h"
#include "vt/stream_fixtures/stream_source.h"

namespace vt::fixtures {
namespace {

proto::Bytes joined_annex_b(const StreamFrame& f) {
  proto::Bytes payload;
  for (const auto& d : f.fragments.data) payload.insert(payload.end(), d.payload.begin(), d.payload.end());
  const proto::FrameFacts facts{f.frame_id, f.keyframe(), f.timestamp, false, std::nullopt, false};
  auto parsed = proto::parse_media_payload(facts, payload);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  const auto& single = std::get<proto::SinglePayload>(parsed->body);
  return proto::to_annex_b(single.nal_list, single.data);
}

TEST(StreamSourcePeer, LiveAndPreparedStreams) {
  struct Case {
    const char* name;
    int prepared;
    bool still;
    std::vector<uint64_t> pictures;  // expected picture index of each frame
    std::vector<bool> keyframes;
  };
  const Case cases[] = {
      // Live: keyframe interval 0, so only the first and the requested (frame 3) are keyframes.
      {"live moving", 0, false, {0, 1, 2, 3, 4, 5}, {true, false, false, true, false, false}},
      {"live still", 0, true, {0, 1, 2, 3, 4, 5}, {true, false, false, true, false, false}},
      // Prepared loop of 4 with a keyframe every 2; the request at frame 3 jumps back to the start.
      {"prepared loop", 4, false, {0, 1, 2, 0, 1, 2}, {true, false, true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSourceOptions o;
    o.encoder.keyframe_interval = c.prepared ? 2 : 0;
    o.encoder.crf = 18;
    o.still = c.still;
    o.prepared_frames = c.prepared;
    o.cut = {200, 2, 0};
    o.first_frame_id = 0xFFFFFFFE;
    o.with_reference = true;
    auto source = StreamSource::open(o);
    ASSERT_TRUE(source.has_value()) << source.error();
    auto decoder = ReferenceDecoder::open();
    ASSERT_TRUE(decoder.has_value());
    uint32_t id = 0xFFFFFFFE;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      SCOPED_TRACE(i);
      const bool ask = i == 3;
      auto f = source->next(1000 + i, ask, i % 2 == 0);
      ASSERT_TRUE(f.has_value()) << f.error();
      EXPECT_EQ(f->frame_id, id);
      EXPECT_EQ(f->timestamp, 1000 + i);
      EXPECT_EQ(f->picture_index, c.pictures[i]);
      EXPECT_EQ(f->keyframe(), c.keyframes[i]);
      for (const auto& frag : f->fragments.all()) {
        EXPECT_EQ(frag.frame_id, id);
        EXPECT_EQ(frag.ack_requested, i % 2 == 0);
        EXPECT_EQ(frag.reference_id, f->keyframe() ? std::nullopt : std::optional<uint32_t>(id - 1));
      }
      auto picture = decoder->decode(joined_annex_b(*f));
      ASSERT_TRUE(picture.has_value()) << picture.error();
      EXPECT_GT(picture_psnr(*picture, source->picture_of(f->picture_index)), 32.0);
      ++id;
    }
    EXPECT_EQ(source->frames_sent(), c.pictures.size());
  }
}

TEST(StreamSourcePeer, StillOfAnotherSizeIsScaled) {
  // Same size, 4:4:4 to 4:2:0: close to converting the RGB card to 4:2:0 directly.
  auto same = resize_picture(still_picture(64, 48, Chroma::Yuv444), 64, 48, Chroma::Yuv420);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_GT(picture_psnr(*same, still_picture(64, 48, Chroma::Yuv420)), 35.0);

  StreamSourceOptions o;
  o.still = true;
  o.still_source = still_picture(128, 96, Chroma::Yuv444);
  o.encoder.crf = 18;
  auto source = StreamSource::open(o);
  ASSERT_TRUE(source.has_value()) << source.error();
  const Picture shown = source->picture_of(0);
  EXPECT_EQ(shown.width, o.encoder.width);
  EXPECT_EQ(shown.height, o.encoder.height);
  EXPECT_EQ(shown.chroma, o.encoder.chroma);
  // Bars and ramp (the upper three quarters) scale to what the card has at the smaller size;
  // the grid below does not (its squares keep their size in pixels).
  const Picture direct = still_picture(o.encoder.width, o.encoder.height, o.encoder.chroma);
  const auto upper = static_cast<std::size_t>(o.encoder.width * o.encoder.height * 3 / 4);
  EXPECT_GT(plane_psnr(std::span(shown.y).first(upper), std::span(direct.y).first(upper)), 25.0);
  auto f = source->next(1);
  ASSERT_TRUE(f.has_value());
  auto decoder = ReferenceDecoder::open();
  ASSERT_TRUE(decoder.has_value());
  auto picture = decoder->decode(joined_annex_b(*f));
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_GT(picture_psnr(*picture, shown), 32.0);
}

TEST(StreamSourcePeer, BenchmarkSizeEncodesAndDecodes) {
  // The benchmark's 1080p60 settings, live and with two frames only (1080 is not a multiple of 8:
  // the stream carries a conformance window).
  StreamSourceOptions o = benchmark_1080p60();
  o.prepared_frames = 0;
  o.encoder.preset = "ultrafast";
  auto source = StreamSource::open(o);
  ASSERT_TRUE(source.has_value()) << source.error();
  const auto config = source->stream_config();
  EXPECT_EQ(config.width, 1920);
  EXPECT_EQ(config.height, 1080);
  EXPECT_EQ(config.chroma, proto::kStreamChroma420);
  EXPECT_EQ(config.kbps, 20000u);
  auto decoder = ReferenceDecoder::open();
  ASSERT_TRUE(decoder.has_value());
  for (int i = 0; i < 2; ++i) {
    auto f = source->next(static_cast<uint64_t>(i) * 16'666'667);
    ASSERT_TRUE(f.has_value()) << f.error();
    if (i == 0) {
      const auto sps = proto::parse_hevc_sps(f->access_unit->parameter_sets.at(1));
      ASSERT_TRUE(sps.has_value());
      EXPECT_EQ(sps->display_width, 1920u);
      EXPECT_EQ(sps->display_height, 1080u);
    }
    for (const auto& d : f->fragments.data) EXPECT_LE(d.payload.size(), 1100u);
    auto picture = decoder->decode(joined_annex_b(*f));
    ASSERT_TRUE(picture.has_value()) << picture.error();
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
    EXPECT_GT(picture_psnr(*picture, source->picture_of(f->picture_index)), 30.0);
  }

  StreamSourceOptions bad = benchmark_1080p60();
  bad.prepared_frames = 90;  // not a multiple of the keyframe interval
  EXPECT_FALSE(StreamSource::open(bad).has_value());
}

}  // namespace
}  // namespace vt::fixtures
