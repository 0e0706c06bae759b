// The media side of the decode loop on a real libx265 stream: frames before
// the first keyframe are skipped, pictures carry their frame ids (across the
// 32-bit wrap), a decoder failure asks for a restart and the next keyframe
// recovers, and a list without a working back end reports NoDecoder.
#include <gtest/gtest.h>

#include "support/hevc_streams.h"
#include "vt/media/picture.h"
#include "vt/media/video_decode.h"

namespace vt::media {
namespace {

using testing::Bytes;

// Splits an access unit into its parameter sets (everything before the first
// slice) and the slice data, as the session hands units over.
std::pair<Bytes, Bytes> split_unit(const Bytes& au) {
  for (const auto& n : testing::nal_units(au)) {
    if (n.type < 32) {
      std::size_t start = n.header - 3;
      if (start > 0 && au[start - 1] == 0) --start;
      return {Bytes(au.begin(), au.begin() + static_cast<std::ptrdiff_t>(start)),
              Bytes(au.begin() + static_cast<std::ptrdiff_t>(start), au.end())};
    }
  }
  return {{}, au};
}

TEST(VideoDecodePeer, SkipDecodeRestartRecover) {
  testing::TempDir dir;
  auto path = dir.path() / "loop.hevc";
  ASSERT_TRUE(testing::make_hevc(path, {.width = 96, .height = 64, .frames = 12, .keyint = 4}));
  auto units = testing::split_access_units(testing::read_bytes(path).value());
  auto reference = testing::ffmpeg_rawvideo(path).value();
  ASSERT_EQ(units.size(), 12u);
  const std::size_t picture_bytes = 96 * 64 * 3 / 2;

  VideoDecodeState state(default_backends(), false);
  const uint32_t base = 0xFFFFFFFCu;  // ids wrap in the middle of the stream
  auto feed = [&](std::size_t i, const Bytes& au) {
    auto [ps, data] = split_unit(au);
    VideoUnitView unit{ps, data};
    return state.handle_frame(std::span(&unit, 1), base + static_cast<uint32_t>(i), i % 4 == 0);
  };

  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(feed(i, units[i]).kind, FrameOutcome::Kind::Skipped);
  EXPECT_FALSE(state.has_decoder());
  for (std::size_t i = 4; i < 6; ++i) {
    auto o = feed(i, units[i]);
    ASSERT_EQ(o.kind, FrameOutcome::Kind::Picture) << i;
    EXPECT_EQ(o.frame_id, base + static_cast<uint32_t>(i));
    EXPECT_EQ(o.backend, HwBackend::Software);
    auto frame = make_display_frame(std::move(*o.picture), i, o.frame_id, o.backend);
    Bytes got = frame->y.packed();
    for (const Plane* c : {&frame->cb, &frame->cr}) {
      Bytes rows = c->packed();
      got.insert(got.end(), rows.begin(), rows.end());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin() + static_cast<std::ptrdiff_t>(i * picture_bytes)))
        << i;
    EXPECT_EQ(frame->generation, i);
  }

  Bytes bad = units[6];
  auto nals = testing::nal_units(bad);
  bad[nals.back().header + 2] = 0x80;
  bad[nals.back().header + 3] = 0x01;
  EXPECT_EQ(feed(6, bad).kind, FrameOutcome::Kind::Restart);
  EXPECT_FALSE(state.has_decoder());
  EXPECT_EQ(feed(7, units[7]).kind, FrameOutcome::Kind::Skipped);
  for (std::size_t i = 8; i < 12; ++i) {
    auto o = feed(i, units[i]);
    ASSERT_EQ(o.kind, FrameOutcome::Kind::Picture) << i;
    Bytes y = o.picture->y.packed();
    EXPECT_TRUE(std::equal(y.begin(), y.end(),
                           reference.begin() + static_cast<std::ptrdiff_t>(i * picture_bytes)))
        << i;
  }

  // Only the back ends this machine lacks: every keyframe reports NoDecoder.
  VideoDecodeState hardware({HwBackend::D3d11va, HwBackend::Cuda}, false);
  VideoUnitView unit{{}, units[0]};
  EXPECT_EQ(hardware.handle_frame(std::span(&unit, 1), 1, true).kind, FrameOutcome::Kind::NoDecoder);
  EXPECT_EQ(hardware.handle_frame(std::span(&unit, 1), 2, false).kind, FrameOutcome::Kind::Skipped);
  EXPECT_EQ(hardware.handle_frame(std::span(&unit, 1), 3, true).kind, FrameOutcome::Kind::NoDecoder);
}

TEST(VideoDecodePeer, ConvertedPictureIsCloseToFfmpegRgb) {
  // Our BT.709 conversion against FFmpeg's own (swscale, accurate rounding) on a decoded picture.
  testing::TempDir dir;
  auto path = dir.path() / "rgb.hevc";
  ASSERT_TRUE(testing::make_hevc(path, {.width = 128, .height = 72, .frames = 1, .pix_fmt = "yuv444p",
                                        .source = "testsrc"}));
  auto units = testing::split_access_units(testing::read_bytes(path).value());
  auto rgb_path = dir.path() / "rgb.raw";
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + path.string() +
                    "' -vf scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=accurate_rnd+full_chroma_int,"
                    "format=rgba -f rawvideo '" + rgb_path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto expected = testing::read_bytes(rgb_path).value();

  VideoDecodeState state({HwBackend::Software}, true);
  VideoUnitView unit{{}, units[0]};
  auto o = state.handle_frame(std::span(&unit, 1), 9, true);
  ASSERT_EQ(o.kind, FrameOutcome::Kind::Picture);
  auto rgba = yuv_to_rgba(yuv_view(*o.picture));
  ASSERT_EQ(rgba.size(), expected.size());
  auto diff = compare_rgba_images(rgba, expected);
  EXPECT_LE(diff.max, 1);
  EXPECT_GT(diff.psnr, 60.0);
}

}  // namespace
}  // namespace vt::media
