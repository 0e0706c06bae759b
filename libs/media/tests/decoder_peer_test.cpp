// The HEVC decoder against streams made by ffmpeg/libx265, checked plane by
// plane against FFmpeg's own decode of the same stream.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "support/hevc_streams.h"
#include "vt/media/decoder.h"

namespace vt::media {
namespace {

using testing::Bytes;
using testing::StreamSpec;
using testing::TempDir;

// One encoded stream split into access units, plus FFmpeg's raw planar decode of the same file; a
// field stays empty if its step failed.
struct Made {
  std::vector<Bytes> units;
  Bytes reference;  // FFmpeg's planes, picture after picture
};

// Writes the stream to dir/name.hevc, reads it back and splits it, then takes FFmpeg's rawvideo
// output; failures are flagged with EXPECT rather than ASSERT because ASSERT cannot be used in a
// function that returns a value, so callers check the sizes themselves.
Made make_stream(const TempDir& dir, const std::string& name, const StreamSpec& spec) {
  auto path = dir.path() / (name + ".hevc");
  EXPECT_TRUE(testing::make_hevc(path, spec)) << name;
  Made m;
  auto bytes = testing::read_bytes(path);
  EXPECT_TRUE(bytes.has_value());
  if (bytes) m.units = testing::split_access_units(*bytes);
  auto raw = testing::ffmpeg_rawvideo(path);
  EXPECT_TRUE(raw.has_value());
  if (raw) m.reference = std::move(*raw);
  return m;
}

// Lays out Y, then Cb, then Cr, each packed without row padding, which is the byte order of
// FFmpeg's planar rawvideo reference.
Bytes concat(const Planes& p) {
  Bytes out = p.y.packed();
  for (const Plane* c : {&p.cb, &p.cr}) {
    Bytes rows = c->packed();
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

DecoderConfig software_only() {
  DecoderConfig c;
  c.backends = {HwBackend::Software};
  return c;
}

// chroma444 and full_range are the flags every decoded picture must carry; backends is the list
// handed to Decoder::open.
struct Case {
  const char* name;
  StreamSpec spec;
  bool chroma444;
  bool full_range;
  std::vector<HwBackend> backends;
};

TEST(DecoderPeer, PlanesMatchFfmpegBitForBit) {
  TempDir dir;
  const std::vector<Case> cases = {
      {"420-limited", {.width = 130, .height = 66, .frames = 6, .keyint = 3}, false, false, {HwBackend::Software}},
      {"420-full", {.width = 64, .height = 34, .frames = 4, .keyint = 2, .full_range = true}, false, true,
       {HwBackend::Software}},
      {"444-odd-limited", {.width = 67, .height = 35, .frames = 5, .keyint = 3, .pix_fmt = "yuv444p", .source = "testsrc"}, true, false,
       {HwBackend::Software}},
      {"444-odd-full", {.width = 97, .height = 65, .frames = 4, .pix_fmt = "yuv444p", .full_range = true, .source = "testsrc"},
       true, true,
       {HwBackend::Software}},
      // The Windows back ends and VA-API do not open here: the list falls through to software.
      {"420-fallback", {.width = 96, .height = 40, .frames = 3}, false, false, default_backends()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = make_stream(dir, c.name, c.spec);
    // One access unit per encoded frame, otherwise the per-picture slicing below would not line
    // up.
    ASSERT_EQ(m.units.size(), static_cast<std::size_t>(c.spec.frames));

    const std::size_t w = static_cast<std::size_t>(c.spec.width);
    const std::size_t h = static_cast<std::size_t>(c.spec.height);
    // 4:2:0 chroma rounds both sides up: 130 x 66 gives 65 x 33 = 2145 samples per chroma plane
    // and 8580 + 2 x 2145 = 12870 bytes per picture, while 67 x 35 at 4:4:4 gives 2345 per plane
    // and 7035 in all.
    const std::size_t chroma = c.chroma444 ? w * h : ((w + 1) / 2) * ((h + 1) / 2);
    const std::size_t picture_bytes = w * h + 2 * chroma;
    // The reference must hold exactly one picture_bytes slice per picture, since the comparison
    // below indexes it by i * picture_bytes.
    ASSERT_EQ(m.reference.size(), picture_bytes * m.units.size());

    // The pictures live on FFmpeg's buffers: they stay intact while later
    // pictures are decoded and after the decoder is gone.
    std::vector<Planes> pictures;
    {
      // Kept inside this block so the decoder is destroyed before any picture is inspected.
      DecoderConfig config;
      config.backends = c.backends;
      auto decoder = Decoder::open(config);
      ASSERT_TRUE(decoder.has_value()) << decoder.error().text();
      EXPECT_EQ(decoder->backend(), HwBackend::Software);
      // The list given here ends with Software and only Software opens, so the opened entry's
      // position is the last one: 0 for the one-entry lists and the final index of the default
      // list.
      EXPECT_EQ(decoder->index(), c.backends.size() - 1);
      // A Software entry is settled from the moment it opens, with no first packet needed.
      EXPECT_TRUE(decoder->settled());
      for (std::size_t i = 0; i < m.units.size(); ++i) {
        // Timestamps start at 1000 so the check below can tell a carried pts from a zero default.
        auto frames = decoder->decode_video_packet(m.units[i], static_cast<int64_t>(1000 + i));
        ASSERT_TRUE(frames.has_value()) << frames.error().text();
        // Exactly one picture out for each unit in: no pictures are held back or merged across
        // calls for these streams.
        ASSERT_EQ(frames->size(), 1u) << "picture " << i;
        pictures.push_back(std::get<Planes>(frames->front()));
      }
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const auto& p = pictures[i];
      EXPECT_EQ(p.width, w);
      EXPECT_EQ(p.height, h);
      EXPECT_EQ(p.chroma444, c.chroma444);
      EXPECT_EQ(p.full_range, c.full_range);
      EXPECT_EQ(p.pts, static_cast<int64_t>(1000 + i));
      // Keyframes fall every keyint pictures: with keyint 3, pictures 0 and 3 only.
      EXPECT_EQ(p.keyframe, i % static_cast<std::size_t>(c.spec.keyint) == 0) << "picture " << i;
      EXPECT_EQ(p.backend, HwBackend::Software);
      ASSERT_EQ(p.cb.width() * p.cb.height(), chroma);
      ASSERT_EQ(p.cr.width() * p.cr.height(), chroma);
      // Picture i's slice of the reference, bytes i * picture_bytes up to (i + 1) * picture_bytes.
      Bytes expected(m.reference.begin() + static_cast<std::ptrdiff_t>(i * picture_bytes),
                     m.reference.begin() + static_cast<std::ptrdiff_t>((i + 1) * picture_bytes));
      EXPECT_TRUE(concat(p) == expected) << "picture " << i << " differs from FFmpeg's decode";
    }
  }
}

TEST(DecoderPeer, TenBitStreamIsAnUnsupportedFormat) {
  TempDir dir;
  Made m = make_stream(dir, "ten-bit", {.width = 64, .height = 32, .frames = 2, .pix_fmt = "yuv420p10le"});
  ASSERT_FALSE(m.units.empty());
  auto decoder = Decoder::open(software_only());
  ASSERT_TRUE(decoder.has_value());
  // The first unit already fails, before any picture comes out; the error carries FFmpeg's pixel
  // format value.
  auto frames = decoder->decode_video_packet(m.units[0], 0);
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error(), (DecodeError{DecodeError::Kind::UnsupportedFormat, AV_PIX_FMT_YUV420P10LE}));
}

TEST(DecoderPeer, CorruptAccessUnitFailsAndTheNextKeyframeRecovers) {
  TempDir dir;
  StreamSpec spec{.width = 80, .height = 48, .frames = 8, .keyint = 4};
  Made m = make_stream(dir, "corrupt", spec);
  ASSERT_EQ(m.units.size(), 8u);
  // 80 x 48 at 4:2:0: 3840 luma bytes plus two 40 x 24 chroma planes of 960, 5760 in all.
  const std::size_t picture_bytes = 80 * 48 * 3 / 2;

  auto decoder = Decoder::open(software_only());
  ASSERT_TRUE(decoder.has_value());
  // Pictures 0 and 1 decode, so the decoder holds parameter sets and references when the bad unit
  // arrives.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(decoder->decode_video_packet(m.units[static_cast<std::size_t>(i)], i));

  // Picture 2's slice header names a parameter set that does not exist.
  Bytes bad = m.units[2];
  auto nals = testing::nal_units(bad);
  ASSERT_FALSE(nals.empty());
  // HEVC NAL types below 32 are slice types, so the last NAL is a slice whose header begins right
  // after the two-byte NAL header.
  ASSERT_LT(nals.back().type, 32);
  bad[nals.back().header + 2] = 0x80;  // first slice, then a run of zero bits...
  bad[nals.back().header + 3] = 0x01;  // ...that makes the set's number far too large
  auto failed = decoder->decode_video_packet(bad, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DecodeError::Kind::DecodeFailed);

  // As the decode loop does: a fresh decoder from the next keyframe.
  auto fresh = Decoder::open(software_only());
  ASSERT_TRUE(fresh.has_value());
  for (std::size_t i = 4; i < 8; ++i) {
    auto frames = fresh->decode_video_packet(m.units[i], static_cast<int64_t>(i));
    ASSERT_TRUE(frames.has_value()) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
    // Picture 4 starts at 4 x 5760 = 23040 in the reference: the stream decoded from a keyframe
    // matches FFmpeg's decode of the whole stream.
    Bytes expected(m.reference.begin() + static_cast<std::ptrdiff_t>(i * picture_bytes),
                   m.reference.begin() + static_cast<std::ptrdiff_t>((i + 1) * picture_bytes));
    EXPECT_TRUE(concat(std::get<Planes>(frames->front())) == expected) << "picture " << i;
  }
}

TEST(DecoderPeer, GarbageNeverCrashesAndEmptyInputSendsNothing) {
  auto decoder = Decoder::open(software_only());
  ASSERT_TRUE(decoder.has_value());
  // An empty unit is a success with no pictures, not an error.
  auto none = decoder->decode_video_packet({}, 7);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  Bytes junk(4096);
  // Filler bytes from i * 131 + 7 truncated to 8 bits, so the content varies without being random.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
  // A start code at the front makes the decoder actually parse the rest as NAL data.
  junk[0] = 0, junk[1] = 0, junk[2] = 1;
  for (int i = 0; i < 3; ++i) (void)decoder->decode_video_packet(junk, i);  // any result, no crash
}

TEST(DecoderPeer, WindowsBackEndsAreNotAvailableHere) {
  EXPECT_TRUE(hw_backend_available(HwBackend::Software));
  EXPECT_FALSE(hw_backend_available(HwBackend::D3d11va));
  EXPECT_FALSE(hw_backend_available(HwBackend::VideoToolbox));
  // Each hardware back end alone either opens or fails cleanly with NoDecoder.
  for (HwBackend b : {HwBackend::D3d11va, HwBackend::Cuda, HwBackend::VideoToolbox, HwBackend::Vaapi}) {
    DecoderConfig c;
    c.backends = {b};
    auto d = Decoder::open(c);
    if (!d) {
      EXPECT_EQ(d.error().kind, DecodeError::Kind::NoDecoder) << display_name(b);
    }
  }
}

}  // namespace
}  // namespace vt::media
