// The decoder's back-end walk, fall-back and plane copying, against a scripted
// stand-in for FFmpeg (this machine has none of the hardware back ends).
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}


#include "support/fake_shim.h"
#include "vt/media/decoder.h"

namespace vt::media {
namespace {

using testing::FakeShim;
using testing::FakeShimScope;

// Each test gets a new FakeShim that the scope installs for the test's lifetime; open() points
// every decoder at the fake shim API so no real FFmpeg decoder is involved.
class DecoderWalk : public ::testing::Test {
 protected:

  std::expected<Decoder, DecodeError> open(std::vector<HwBackend> list) {
    DecoderConfig c;
    c.backends = std::move(list);
    c.shim = &testing::fake_shim_api();
    return Decoder::open(c);
  }

  FakeShim shim;
  // Declared after shim because members initialise in declaration order and the scope takes shim
  // by reference.
  FakeShimScope scope{shim};
  // A start code and a few bytes; only whether and where it is sent matters here, not its content.
  const std::vector<uint8_t> unit{0, 0, 1, 0x26, 0x01, 0xAF};
};

TEST_F(DecoderWalk, SoftwareFallbackWithOnlySoftwareLeftKeepsTheHandle) {
  // Backends are keyed by device type name, with "" for software; each pair is the open code and
  // the status reported after a send. D3D11VA has no entry, so its open fails and the walk moves
  // on to CUDA.
  shim.backends = {{"cuda", {kShimOk, kShimStatusSoftwareFallback}}, {"", {}}};
  auto d = open({HwBackend::D3d11va, HwBackend::Cuda, HwBackend::Software});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->index(), 1u);
  EXPECT_EQ(d->backend(), HwBackend::Cuda);
  // A hardware decoder is not settled until a send reports its status.
  EXPECT_FALSE(d->settled());
  // CUDA reports a software fall-back and only Software is left after it, so the same handle is
  // kept and just relabelled: CUDA is the only device opened and the unit is sent once.
  ASSERT_TRUE(d->decode_video_packet(unit, 1).has_value());
  EXPECT_EQ(d->backend(), HwBackend::Software);
  EXPECT_TRUE(d->settled());
  EXPECT_EQ(shim.opened, std::vector<std::string>{"cuda"});
  EXPECT_EQ(shim.sent.size(), 1u);
}

TEST_F(DecoderWalk, SoftwareFallbackReopensFurtherDownAndResends) {
  shim.backends = {{"d3d11va", {kShimOk, kShimStatusSoftwareFallback}},
                   {"cuda", {kShimOk, kShimStatusSoftwareFallback}}};
  auto d = open({HwBackend::D3d11va, HwBackend::Cuda});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->backend(), HwBackend::D3d11va);
  auto r = d->decode_video_packet(unit, 1);
  // D3D11VA fell back: reopened at CUDA with the same bytes; CUDA fell back too
  // and nothing after it may decode in software.
  ASSERT_FALSE(r.has_value());
  // The list stops at CUDA, so a second fall-back has nowhere left to go and the call fails.
  EXPECT_EQ(r.error().kind, DecodeError::Kind::NoDecoder);
  EXPECT_EQ(shim.opened, (std::vector<std::string>{"d3d11va", "cuda"}));
  ASSERT_EQ(shim.sent.size(), 2u);
  EXPECT_EQ(shim.sent[0].first, "d3d11va");
  EXPECT_EQ(shim.sent[1].first, "cuda");
  EXPECT_EQ(shim.sent[1].second, unit);
  // The D3D11VA handle is freed when the decoder reopens at CUDA.
  EXPECT_EQ(shim.freed, 1);
}

TEST_F(DecoderWalk, HardwareDecisionSettlesAndSoftwareIsSettledAtOpen) {
  shim.backends = {{"cuda", {kShimOk, kShimStatusHardware}}, {"", {}}};
  auto d = open({HwBackend::Cuda, HwBackend::Software});
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->decode_video_packet(unit, 1).has_value());
  EXPECT_TRUE(d->settled());
  EXPECT_EQ(d->backend(), HwBackend::Cuda);
  // Once settled, a later fall-back status leaves the back end unchanged.
  shim.backends["cuda"].status_after_send = kShimStatusSoftwareFallback;  // ignored once settled
  ASSERT_TRUE(d->decode_video_packet(unit, 2).has_value());
  EXPECT_EQ(d->backend(), HwBackend::Cuda);

  auto s = open({HwBackend::Software});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->settled());
  EXPECT_EQ(s->backend(), HwBackend::Software);
}

// Only the last back end's open code picks the error kind: Unsupported and NotFound give
// NoDecoder, NoMemory gives OutOfMemory, a generic error gives Other, and a NoMemory in the first
// row still ends as NoDecoder.
TEST_F(DecoderWalk, TheLastFailedOpenDecidesTheError) {
  struct Row {
    int first, last;
    DecodeError::Kind kind;
  };
  for (Row row : {Row{kShimNoMemory, kShimUnsupported, DecodeError::Kind::NoDecoder},
                  Row{kShimUnsupported, kShimNotFound, DecodeError::Kind::NoDecoder},
                  Row{kShimUnsupported, kShimNoMemory, DecodeError::Kind::OutOfMemory},
                  Row{kShimUnsupported, kShimError, DecodeError::Kind::Other}}) {
    shim.backends = {{"cuda", {row.first}}, {"", {row.last}}};
    auto d = open({HwBackend::Cuda, HwBackend::Software});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, row.kind);
  }
  // An empty list opens nothing and reports NoDecoder.
  EXPECT_EQ(open({}).error().kind, DecodeError::Kind::NoDecoder);
}

TEST_F(DecoderWalk, FailedSendsAndReceives) {
  shim.backends = {{"", {}}};
  auto d = open({HwBackend::Software});
  ASSERT_TRUE(d.has_value());
  // A rejected send and a failing receive both surface as DecodeFailed.
  shim.send_code = kShimTooLarge;
  EXPECT_EQ(d->decode_video_packet(unit, 1).error().kind, DecodeError::Kind::DecodeFailed);
  shim.send_code = kShimOk;
  shim.receive_codes = {kShimError};
  EXPECT_EQ(d->decode_video_packet(unit, 1).error().kind, DecodeError::Kind::DecodeFailed);
  auto empty = d->decode_video_packet({}, 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Both failing calls count as sends, while the empty unit never reaches the shim.
  EXPECT_EQ(shim.sent.size(), 2u);  // the empty unit was not sent
}

// A frame description with pts 42 and the keyframe flag set; callers fill in planes, strides and
// format.
FrameDesc desc(FrameKind kind, int w, int h) {
  FrameDesc d{};
  d.kind = static_cast<uint8_t>(kind);
  d.width = w;
  d.height = h;
  d.pts = 42;
  d.keyframe = 1;
  return d;
}

TEST_F(DecoderWalk, SemiPlanarChromaIsSplitAndOddSizesRoundUp) {
  shim.backends = {{"", {}}};
  auto d = open({HwBackend::Software});
  ASSERT_TRUE(d.has_value());

  // NV12, 3 x 2 luma: chroma 2 x 1, interleaved row 10 20 11 21 (stride 8).
  std::vector<uint8_t> y = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE};
  // Interleaved Cb, Cr pairs: (10, 20) for chroma column 0 and (11, 21) for column 1, followed by
  // padding.
  std::vector<uint8_t> uv = {10, 20, 11, 21, 0xEE, 0xEE, 0xEE, 0xEE};
  FrameDesc nv12 = desc(FrameKind::Nv12, 3, 2);
  nv12.data[0] = y.data(), nv12.linesize[0] = 4;
  nv12.data[1] = uv.data(), nv12.linesize[1] = 8;
  nv12.format = AV_PIX_FMT_NV12;

  // Planar 4:2:0, 1921 x 1081: chroma 961 x 541, strides padded.
  const int w = 1921, h = 1081, cw = 961, ch = 541;
  std::vector<uint8_t> big_y(2048 * h), big_cb(1024 * ch), big_cr(1024 * ch);
  // The last luma column of each row holds the row number truncated to 8 bits, so the check at row
  // 1080 sees 1080 mod 256 and proves the final row and column were copied.
  for (int r = 0; r < h; ++r) big_y[static_cast<std::size_t>(r) * 2048 + w - 1] = static_cast<uint8_t>(r);
  for (int r = 0; r < ch; ++r) {
    big_cb[static_cast<std::size_t>(r) * 1024 + cw - 1] = static_cast<uint8_t>(r + 1);
    big_cr[static_cast<std::size_t>(r) * 1024] = static_cast<uint8_t>(r + 2);
  }
  FrameDesc planar = desc(FrameKind::Yuv420p, w, h);
  planar.data[0] = big_y.data(), planar.linesize[0] = 2048;
  planar.data[1] = big_cb.data(), planar.linesize[1] = 1024;
  planar.data[2] = big_cr.data(), planar.linesize[2] = 1024;
  planar.full_range = 1;
  // Both frames come out of one call, in this order.
  shim.frames = {nv12, planar};

  auto r = d->decode_video_packet(unit, 42);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  const auto& a = std::get<Planes>((*r)[0]);
  EXPECT_EQ(a.y.packed(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.cb.packed(), (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(a.cr.packed(), (std::vector<uint8_t>{20, 21}));
  EXPECT_FALSE(a.chroma444);
  // The NV12 description never sets full_range, so the picture is limited range.
  EXPECT_FALSE(a.full_range);
  EXPECT_EQ(a.pts, 42);
  EXPECT_TRUE(a.keyframe);

  const auto& b = std::get<Planes>((*r)[1]);
  ASSERT_EQ(b.y.width(), static_cast<std::size_t>(w));
  ASSERT_EQ(b.y.height(), static_cast<std::size_t>(h));
  for (const Plane* c : {&b.cb, &b.cr}) {
    ASSERT_EQ(c->width(), static_cast<std::size_t>(cw));
    ASSERT_EQ(c->height(), static_cast<std::size_t>(ch));
  }
  EXPECT_EQ(b.y.at(w - 1, 1080), static_cast<uint8_t>(1080));
  EXPECT_EQ(b.cb.at(cw - 1, 540), static_cast<uint8_t>(541));
  EXPECT_EQ(b.cr.at(0, 540), static_cast<uint8_t>(542));
  EXPECT_TRUE(b.full_range);
}

TEST_F(DecoderWalk, PlanarPicturesKeepTheDecodersBuffersUntilTheLastPlaneGoes) {
  shim.backends = {{"", {}}};
  // keep_frames makes the fake count how many frames are kept and released.
  shim.keep_frames = true;
  auto d = open({HwBackend::Software});
  ASSERT_TRUE(d.has_value());
  // 4:2:0, 5 x 3 luma (stride 8), chroma 3 x 2 (stride 4); NV12 keeps nothing.
  std::vector<uint8_t> y(8 * 3), cb(4 * 2), cr(4 * 2), uv(8 * 2);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  FrameDesc planar = desc(FrameKind::Yuv420p, 5, 3);
  planar.data[0] = y.data(), planar.linesize[0] = 8;
  planar.data[1] = cb.data(), planar.linesize[1] = 4;
  planar.data[2] = cr.data(), planar.linesize[2] = 4;
  FrameDesc nv12 = desc(FrameKind::Nv12, 5, 3);
  nv12.data[0] = y.data(), nv12.linesize[0] = 8;
  nv12.data[1] = uv.data(), nv12.linesize[1] = 8;
  shim.frames = {planar, nv12};
  {
    auto r = d->decode_video_packet(unit, 1);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    // Only the planar frame is kept; the NV12 frame is copied out and holds nothing.
    EXPECT_EQ(shim.kept, 1);
    Planes kept = std::get<Planes>((*r)[0]);  // one more holder of the same picture
    // Clearing the results releases nothing while kept still refers to the frame.
    r->clear();
    EXPECT_EQ(shim.released, 0);
    EXPECT_EQ(kept.y.row(0).data(), y.data());  // no copy: the decoder's rows, with its stride
    EXPECT_EQ(kept.y.stride(), 8u);
    EXPECT_EQ(kept.cr.row(1).data(), cr.data() + 4);
    // packed() drops the stride: rows 0 to 4, 8 to 12 and 16 to 20 of the buffer.
    EXPECT_EQ(kept.y.packed(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20}));
  }
  // Leaving the block destroys kept, the last holder, and the frame is released exactly once.
  EXPECT_EQ(shim.released, 1);  // once, when the last plane went
}

TEST_F(DecoderWalk, PackedFormatsAreUnsupportedAndDropTheWholeCall) {
  shim.backends = {{"", {}}};
  auto d = open({HwBackend::Software});
  ASSERT_TRUE(d.has_value());
  std::vector<uint8_t> px(64);
  FrameDesc good = desc(FrameKind::Yuv444p, 2, 2);
  for (int i = 0; i < 3; ++i) good.data[i] = px.data(), good.linesize[i] = 8;
  FrameDesc bgra = desc(FrameKind::Bgra, 2, 2);
  bgra.format = AV_PIX_FMT_BGRA;
  // A usable 4:4:4 frame comes first, yet the BGRA frame fails the whole call and the good picture
  // is not returned.
  shim.frames = {good, bgra};
  auto r = d->decode_video_packet(unit, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (DecodeError{DecodeError::Kind::UnsupportedFormat, AV_PIX_FMT_BGRA}));
}

TEST_F(DecoderWalk, ZeroCopyHandsOutOneTexturePerCall) {
  shim.backends = {{"d3d11va", {kShimOk, kShimStatusHardware}}};
  DecoderConfig c;
  c.backends = {HwBackend::D3d11va};
  c.zero_copy = true;
  c.shim = &testing::fake_shim_api();
  auto d = Decoder::open(c);
  ASSERT_TRUE(d.has_value());
  int surface = 0;
  FrameDesc tex = desc(FrameKind::D3d11, 64, 32);
  tex.texture = &surface;
  tex.texture_index = 3;
  // Two textures are queued, but only the first is handed out in this call.
  shim.frames = {tex, tex};
  auto r = d->decode_video_packet(unit, 5);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);  // the next receive would release this surface
  const auto& t = std::get<Texture>(r->front());
  EXPECT_EQ(t.texture, &surface);
  EXPECT_EQ(t.index, 3);
  EXPECT_EQ(t.width, 64u);
  EXPECT_EQ(t.backend, HwBackend::D3d11va);
  // The second texture is left in the fake's queue, never received.
  EXPECT_EQ(shim.frames.size(), 1u);
}

TEST(HwBackendNames, DeviceTypesAndDisplayNames) {
  EXPECT_EQ(device_type_name(HwBackend::D3d11va), "d3d11va");
  EXPECT_EQ(device_type_name(HwBackend::Cuda), "cuda");
  EXPECT_EQ(device_type_name(HwBackend::Vaapi), "vaapi");
  // Software has no device type name, so the result is empty.
  EXPECT_FALSE(device_type_name(HwBackend::Software).has_value());
  EXPECT_EQ(display_name(HwBackend::Cuda), "NVDEC");
  EXPECT_EQ(display_name(HwBackend::Vaapi), "VA-API");
  EXPECT_EQ(display_name(HwBackend::Software), "software");
}

}  // namespace
}  // namespace vt::media
