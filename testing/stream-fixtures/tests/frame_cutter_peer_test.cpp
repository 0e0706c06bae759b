// Frames of a real x265 stream cut into fragments, sent through the wire
// encoder and decoder, and put together again the way a viewer does: joined in
// index order, one lost fragment per parity group rebuilt from the parity,
// parsed as a media payload and turned into Annex-B for FFmpeg.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "vt/proto/messages.h"
#include "vt/stream_fixtures/frame_cutter.h"

namespace vt::fixtures {
namespace {

struct Received {
  proto::FrameFacts facts;
  std::map<uint16_t, proto::Bytes> data;
  std::map<uint16_t, proto::Bytes> parity;
  uint16_t count = 0;
  uint8_t groups = 0;
};

// Sends every fragment through encode_message/decode_message, skipping those `drop` names.
Received transmit(const CutFrame& cut, const std::function<bool(const proto::VideoFragment&)>& drop) {
  Received r;
  for (const auto& f : cut.all()) {
    if (drop(f)) continue;
    const auto wire = proto::encode_message(f);
    EXPECT_EQ(wire.size(), f.payload.size() + (f.reference_id ? proto::kVideoFragmentHeaderSizeWithReference
                                                               : proto::kVideoFragmentHeaderSize));
    auto msg = proto::decode_message(wire);
    EXPECT_TRUE(msg.has_value());
    if (!msg) continue;
    const auto* got = std::get_if<proto::VideoFragment>(&*msg);
    EXPECT_NE(got, nullptr);
    if (!got) continue;
    EXPECT_EQ(*got, f);
    r.facts = {got->frame_id, got->keyframe, got->timestamp, got->ack_requested, got->reference_id, got->layered};
    r.count = got->count;
    r.groups = got->parity_groups;
    (got->parity ? r.parity : r.data)[got->index] = got->payload;
  }
  return r;
}

// Rebuilds missing data fragments from parity and parses the joined payload.
std::optional<proto::MediaPayload> reassemble(Received& r) {
  for (uint16_t i = 0; i < r.count; ++i) {
    if (r.data.contains(i)) continue;
    if (r.groups == 0) return std::nullopt;
    const auto g = static_cast<uint16_t>(i % r.groups);
    if (!r.parity.contains(g)) return std::nullopt;
    std::vector<std::span<const uint8_t>> others;
    for (uint16_t k = g; k < r.count; k = static_cast<uint16_t>(k + r.groups)) {
      if (k == i) continue;
      if (!r.data.contains(k)) return std::nullopt;  // two lost in one group
      others.emplace_back(r.data[k]);
    }
    auto rebuilt = proto::recover_missing_fragment(r.parity[g], others);
    if (!rebuilt) return std::nullopt;
    r.data[i] = std::move(*rebuilt);
  }
  proto::Bytes joined;
  for (const auto& [i, p] : r.data) joined.insert(joined.end(), p.begin(), p.end());
  return proto::parse_media_payload(r.facts, joined);
}

const std::vector<AccessUnit>& stream() {
  static const std::vector<AccessUnit> aus = [] {
    EncoderOptions o;
    o.width = 96;
    o.height = 64;
    o.crf = 12;  // large enough frames for many fragments
    auto made = encode_pictures(o, 3);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? *made : std::vector<AccessUnit>{};
  }();
  return aus;
}

TEST(FrameCutterPeer, FramesSurviveTheWireAndOneLossPerGroup) {
  struct Case {
    const char* name;
    CutOptions options;
    std::function<bool(const proto::VideoFragment&)> drop;
  };
  const auto none = [](const proto::VideoFragment&) { return false; };
  const Case cases[] = {
      {"no parity", {100, 0, 0}, none},
      {"groups of 4, the first member of each lost", {100, 4, 0},
       [](const proto::VideoFragment& f) { return !f.parity && f.index < f.parity_groups; }},
      {"groups of 3, the last member of each lost", {37, 3, 0},
       [](const proto::VideoFragment& f) { return !f.parity && f.index + f.parity_groups >= f.count; }},
      {"two groups named directly, parity lost instead", {64, 0, 2},
       [](const proto::VideoFragment& f) { return f.parity; }},
      {"one fragment, rebuilt from parity alone", {100000, 1, 0},
       [](const proto::VideoFragment& f) { return !f.parity; }},
  };
  ASSERT_EQ(stream().size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = ReferenceDecoder::open();
    ASSERT_TRUE(decoder.has_value());
    uint32_t frame_id = 0xFFFFFFFE;  // ids wrap like the real ones
    for (const auto& au : stream()) {
      const FrameStamp stamp{frame_id, 1'000'000'000ull * (au.frame_index + 1), au.frame_index == 1,
                             frame_id - 1};
      auto cut = cut_access_unit(au, stamp, c.options);
      ASSERT_TRUE(cut.has_value()) << cut.error();
      const std::size_t payload_size = au.single_payload().size();
      EXPECT_EQ(cut->data.size(), std::max<std::size_t>(1, (payload_size + c.options.fragment_payload_size - 1) /
                                                               c.options.fragment_payload_size));
      for (const auto& f : cut->all()) EXPECT_EQ(f.count, cut->data.size());

      Received r = transmit(*cut, c.drop);
      auto payload = reassemble(r);
      ASSERT_TRUE(payload.has_value());
      EXPECT_EQ(payload->frame_id, frame_id);
      EXPECT_EQ(payload->keyframe, au.keyframe);
      EXPECT_EQ(payload->timestamp, stamp.timestamp);
      EXPECT_EQ(payload->ack_requested, stamp.ack_requested);
      // A keyframe never carries a reference, even when the stamp names one.
      EXPECT_EQ(payload->reference_id, au.keyframe ? std::nullopt : stamp.reference_id);
      const auto* single = std::get_if<proto::SinglePayload>(&payload->body);
      ASSERT_NE(single, nullptr);
      EXPECT_EQ(*single, au.body());
      const auto annex_b = proto::to_annex_b(single->nal_list, single->data);
      EXPECT_EQ(annex_b, au.annex_b());
      auto picture = decoder->decode(annex_b);
      ASSERT_TRUE(picture.has_value()) << picture.error();
      EXPECT_GT(picture_psnr(*picture, moving_picture(96, 64, Chroma::Yuv420, au.frame_index)), 34.0);
      ++frame_id;
    }
  }
}

TEST(FrameCutterPeer, LayeredPayloadsAndEdgeSizes) {
  // A layered frame of two units travels with its layered flag and parses back whole.
  const proto::LayeredPayload layered{{{true, stream()[0].parameter_sets, stream()[0].body().data},
                                       {false, {}, stream()[1].body().data}}};
  const proto::Bytes body = proto::encode_media_body(layered);
  const proto::FrameFacts facts{7, true, 99, false, std::nullopt, true};
  auto cut = cut_frame(facts, body, {50, 2, 0});
  ASSERT_TRUE(cut.has_value());
  Received r = transmit(*cut, [](const proto::VideoFragment& f) { return !f.parity && f.index == 5; });
  auto payload = reassemble(r);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->body, (std::variant<proto::SinglePayload, proto::LayeredPayload>{layered}));

  // An empty payload is one empty fragment; its parity rebuilds it.
  auto empty = cut_frame(facts, {}, {100, 1, 0});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->data.size(), 1u);
  EXPECT_TRUE(empty->data[0].payload.empty());
  ASSERT_EQ(empty->parity.size(), 1u);
  EXPECT_EQ(proto::recover_missing_fragment(empty->parity[0].payload, {}), proto::Bytes{});

  // More than 65535 fragments cannot be numbered; fragment size 0 is unusable.
  const proto::Bytes big(65536, 0xAB);
  EXPECT_FALSE(cut_frame(facts, big, {1, 0, 0}).has_value());
  EXPECT_TRUE(cut_frame(facts, big, {2, 0, 0}).has_value());
  EXPECT_FALSE(cut_frame(facts, big, {0, 0, 0}).has_value());
  // Groups are capped at 255 and never outnumber the data fragments.
  EXPECT_EQ(cut_frame(facts, big, {2, 1, 0})->parity.size(), 255u);
  EXPECT_EQ(cut_frame(facts, proto::Bytes(10), {4, 0, 9})->parity.size(), 3u);
}

TEST(FrameCutterPeer, ResendMarksRetransmissions) {
  auto cut = cut_access_unit(stream()[0], FrameStamp{1, 2, false, std::nullopt}, {40, 4, 0});
  ASSERT_TRUE(cut.has_value());
  const uint16_t asked[] = {2, 0, 60000};
  const auto again = cut->resend(asked);
  ASSERT_EQ(again.size(), 2u);  // the index out of range is skipped
  EXPECT_EQ(again[0].index, 2);
  EXPECT_EQ(again[1].index, 0);
  EXPECT_EQ(again[0].payload, cut->data[2].payload);
  const auto whole = cut->resend({});
  EXPECT_EQ(whole.size(), cut->data.size() + cut->parity.size());
  for (const auto& f : again) EXPECT_TRUE(f.retransmission);
  for (const auto& f : whole) EXPECT_TRUE(f.retransmission);
  for (const auto& f : cut->all()) EXPECT_FALSE(f.retransmission);
}

}  // namespace
}  // namespace vt::fixtures
