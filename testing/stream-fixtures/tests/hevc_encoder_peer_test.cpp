// The libx265 encoder against FFmpeg's HEVC decoder: pictures come back at the
// right size and chroma format and close to the source; keyframes come where
// asked; the parameter sets read back through our own SPS reader.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>

#include "vt/proto/hevc_sps.h"
#include "vt/stream_fixtures/hevc_encoder.h"

namespace vt::fixtures {
namespace {

std::set<uint64_t> keyframes_of(const std::vector<AccessUnit>& aus) {
  std::set<uint64_t> out;
  for (const auto& au : aus) {
    if (au.keyframe) out.insert(au.frame_index);
  }
  return out;
}

TEST(HevcEncoderPeer, DecodesToTheSourcePictures) {
  struct Case {
    const char* name;
    int width, height;
    Chroma chroma;
    bool still;
    double min_psnr;
  };
  const Case cases[] = {
      {"moving 4:2:0", 64, 48, Chroma::Yuv420, false, 32.0},
      {"moving 4:4:4", 48, 32, Chroma::Yuv444, false, 32.0},
      {"still 4:2:0, size not a multiple of 8", 70, 38, Chroma::Yuv420, true, 32.0},
      {"still 4:4:4", 64, 48, Chroma::Yuv444, true, 32.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOptions o;
    o.width = c.width;
    o.height = c.height;
    o.chroma = c.chroma;
    o.crf = 16;
    constexpr int kFrames = 4;
    auto aus = encode_pictures(o, kFrames, c.still);
    ASSERT_TRUE(aus.has_value()) << aus.error();
    ASSERT_EQ(aus->size(), std::size_t{kFrames});

    // The first unit is a keyframe with VPS, SPS and PPS; the SPS tells the true size and format.
    const AccessUnit& first = aus->front();
    ASSERT_TRUE(first.keyframe);
    ASSERT_EQ(first.parameter_sets.size(), 3u);
    EXPECT_EQ(hevc_nal_type(first.parameter_sets[0]), 32);
    EXPECT_EQ(hevc_nal_type(first.parameter_sets[1]), 33);
    EXPECT_EQ(hevc_nal_type(first.parameter_sets[2]), 34);
    const auto sps = proto::parse_hevc_sps(first.parameter_sets[1]);
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->display_width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(sps->display_height, static_cast<uint32_t>(c.height));
    EXPECT_EQ(sps->chroma_format_idc, c.chroma == Chroma::Yuv444 ? 3u : 1u);
    EXPECT_EQ(sps->bit_depth_luma, 8u);

    auto decoder = ReferenceDecoder::open();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    for (const auto& au : *aus) {
      SCOPED_TRACE(au.frame_index);
      EXPECT_FALSE(au.nal_units.empty());
      auto picture = decoder->decode(au.annex_b());
      ASSERT_TRUE(picture.has_value()) << picture.error();
      EXPECT_EQ(picture->width, c.width);
      EXPECT_EQ(picture->height, c.height);
      EXPECT_EQ(picture->chroma, c.chroma);
      const Picture source = c.still ? still_picture(c.width, c.height, c.chroma)
                                     : moving_picture(c.width, c.height, c.chroma, au.frame_index);
      EXPECT_GT(picture_psnr(*picture, source), c.min_psnr);
      // A decoder showing the previous picture instead of this one must fail the check.
      if (!c.still && au.frame_index > 0) {
        const Picture previous = moving_picture(c.width, c.height, c.chroma, au.frame_index - 1);
        EXPECT_LT(picture_psnr(*picture, previous), 24.0);
      }
    }
  }
}

TEST(HevcEncoderPeer, KeyframesEveryNAndOnRequest) {
  EncoderOptions o;
  o.keyframe_interval = 4;
  auto periodic = encode_pictures(o, 9);
  ASSERT_TRUE(periodic.has_value()) << periodic.error();
  EXPECT_EQ(keyframes_of(*periodic), (std::set<uint64_t>{0, 4, 8}));

  o.keyframe_interval = 0;
  auto encoder = HevcEncoder::open(o);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  std::vector<AccessUnit> aus;
  for (uint64_t i = 0; i < 8; ++i) {
    auto au = encoder->encode(moving_picture(o.width, o.height, o.chroma, i), i == 3);
    ASSERT_TRUE(au.has_value()) << au.error();
    aus.push_back(std::move(*au));
  }
  EXPECT_EQ(keyframes_of(aus), (std::set<uint64_t>{0, 3}));
  EXPECT_EQ(encoder->frames_encoded(), 8u);
  for (const auto& au : aus) {
    // Keyframes are IDR pictures that bring their parameter sets; the rest are plain trailing pictures.
    EXPECT_EQ(au.parameter_sets.size(), au.keyframe ? 3u : 0u) << au.frame_index;
    for (const auto& nal : au.nal_units) {
      const int type = hevc_nal_type(nal);
      if (type < 32) {
        EXPECT_EQ(type == 19 || type == 20, au.keyframe) << au.frame_index;
      }
    }
  }

  // A decoder that starts at the requested keyframe shows every picture from there on.
  auto decoder = ReferenceDecoder::open();
  ASSERT_TRUE(decoder.has_value());
  for (std::size_t i = 3; i < aus.size(); ++i) {
    auto picture = decoder->decode(aus[i].annex_b());
    ASSERT_TRUE(picture.has_value()) << i << ": " << picture.error();
    EXPECT_GT(picture_psnr(*picture, moving_picture(o.width, o.height, o.chroma, i)), 30.0);
  }
}

// At a constant quantizer every keyframe of a still picture, asked for at any
// point of the stream (a viewer asks until it has one), and every picture
// after it decode to exactly the first picture: two viewers of one still
// source see the same pixels.
TEST(HevcEncoderPeer, StillAtAConstantQuantizerDecodesTheSameAtEveryKeyframe) {
  struct Case {
    const char* name;
    int width, height;
    Chroma chroma;
  };
  const Case cases[] = {
      {"4:2:0", 320, 240, Chroma::Yuv420},
      {"4:4:4", 96, 64, Chroma::Yuv444},
  };
  // Keyframes asked for after a few pictures, back to back, and late.
  const std::set<uint64_t> asked{3, 4, 9, 17};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncoderOptions o{
        .width = c.width, .height = c.height, .chroma = c.chroma, .keyframe_interval = 0, .qp = 22};
    auto encoder = HevcEncoder::open(o);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    auto decoder = ReferenceDecoder::open();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    const Picture still = still_picture(c.width, c.height, c.chroma);
    std::optional<Picture> first;
    for (uint64_t i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      auto au = encoder->encode(still, asked.contains(i));
      ASSERT_TRUE(au.has_value()) << au.error();
      EXPECT_EQ(au->keyframe, i == 0 || asked.contains(i));
      auto picture = decoder->decode(au->annex_b());
      ASSERT_TRUE(picture.has_value()) << picture.error();
      if (!first) {
        EXPECT_GT(picture_psnr(*picture, still), 35.0);
        first = std::move(*picture);
        continue;
      }
      EXPECT_TRUE(*picture == *first) << "PSNR against the first picture " << picture_psnr(*picture, *first);
    }
  }
}

TEST(HevcEncoderPeer, RefusesMismatchedInput) {
  EncoderOptions o;
  o.width = 63;
  EXPECT_FALSE(HevcEncoder::open(o).has_value());  // 4:2:0 with an odd width
  o.chroma = Chroma::Yuv444;
  EXPECT_TRUE(HevcEncoder::open(o).has_value());

  EncoderOptions p;
  auto encoder = HevcEncoder::open(p);
  ASSERT_TRUE(encoder.has_value());
  EXPECT_FALSE(encoder->encode(blank_picture(p.width + 2, p.height, p.chroma)).has_value());
  EXPECT_FALSE(encoder->encode(blank_picture(p.width, p.height, Chroma::Yuv444)).has_value());
  EXPECT_TRUE(encoder->encode(blank_picture(p.width, p.height, p.chroma)).has_value());
}

TEST(StreamPictures, RgbConversionAndPatterns) {
  // BT.709 limited range: white, black and pure red.
  const std::vector<uint8_t> rgb = {255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0};
  const Picture p = picture_from_rgb(rgb, 4, 1, Chroma::Yuv444);
  EXPECT_EQ(p.y, (std::vector<uint8_t>{235, 16, 63, 63}));
  EXPECT_EQ(p.cb, (std::vector<uint8_t>{128, 128, 102, 102}));
  EXPECT_EQ(p.cr, (std::vector<uint8_t>{128, 128, 240, 240}));
  const Picture q = picture_from_rgb(rgb, 2, 2, Chroma::Yuv420);
  ASSERT_EQ(q.cr.size(), 1u);
  EXPECT_EQ(q.cr[0], 184);  // the mean of 128, 128, 240, 240

  // The moving pattern is deterministic and changes from frame to frame.
  EXPECT_EQ(moving_picture(32, 16, Chroma::Yuv420, 7), moving_picture(32, 16, Chroma::Yuv420, 7));
  EXPECT_NE(moving_picture(32, 16, Chroma::Yuv420, 7), moving_picture(32, 16, Chroma::Yuv420, 8));
  EXPECT_EQ(picture_psnr(p, p), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace vt::fixtures
