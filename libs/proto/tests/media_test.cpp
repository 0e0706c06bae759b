// Video fragments, parity recovery, frame payloads and Annex-B conversion.
#include "vt/proto/media.h"

#include <gtest/gtest.h>

#include <random>

#include "vt/proto/envelope.h"

namespace vt::proto {
namespace {

// Tests the video fragment wire form, the XOR parity that rebuilds one lost fragment of a group,
// the NAL list and media payload bodies, and the conversion of length-prefixed NAL units to
// Annex-B. header builds the 18-byte fixed fragment header from raw fields, so that
// decode_video_fragment can be fed forms encode_video_fragment would never write; first and cat
// cut or extend such bytes. The NAL list test also checks that a failed read leaves the WireReader
// offset where it was.
Bytes header(uint32_t frame_id, uint16_t index, uint16_t count, uint8_t flags, uint8_t groups, uint64_t ts = 7) {
  WireWriter w;
  w.put_u32(frame_id).put_u16(index).put_u16(count).put_u8(flags).put_u8(groups).put_u64(ts);
  return w.take();
}

// decode_video_fragment reads from a WireReader, and this wrapper gives it a whole buffer.
std::optional<VideoFragment> decode(const Bytes& b) {
  WireReader r(b);
  return decode_video_fragment(r);
}

// n must be no larger than b.size().
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

Bytes cat(Bytes a, std::initializer_list<uint8_t> tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(VideoFragment, RoundTripsEveryFieldAndFlag) {
  VideoFragment plain{.payload = {1, 2, 3},
                      .timestamp = 0x0102030405060708,
                      .frame_id = 0xFFFFFFFF,
                      .index = 4,
                      .count = 9,
                      .keyframe = true,
                      .retransmission = true,
                      .ack_requested = true,
                      .layered = true,
                      .parity_groups = 3};
  // A non-zero reference_id adds four bytes after the fixed header, which the size check below
  // counts.
  VideoFragment parity{.payload = {}, .reference_id = 77, .frame_id = 5, .index = 1, .count = 2, .parity = true,
                       .parity_groups = 2};
  for (const auto& f : {plain, parity}) {
    WireWriter w;
    encode_video_fragment(w, f);
    // The encoder writes the fragment without the envelope. So the size is the header constant
    // less kEnvelopeSize, plus 4 for a reference, plus the payload.
    EXPECT_EQ(w.size(), kVideoFragmentHeaderSize - kEnvelopeSize + (f.reference_id ? 4 : 0) + f.payload.size());
    auto back = decode(w.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
  // Flag byte as the wire shows it.
  WireWriter w;
  encode_video_fragment(w, plain);
  // Byte 8 follows the 4-byte frame id and the two 16-bit counters. Keyframe is 0x01; plain's
  // other three set flags account for 0x04, 0x08 and 0x20.
  EXPECT_EQ(w.bytes()[8], 0x01 | 0x04 | 0x08 | 0x20);
  WireWriter w2;
  encode_video_fragment(w2, parity);
  // Parity is 0x02, and a carried reference is 0x10.
  EXPECT_EQ(w2.bytes()[8], 0x02 | 0x10);
}

TEST(VideoFragment, RejectionTable) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each entry breaks one rule: the header needs all 18 bytes, index must be below a non-zero
  // count, a parity fragment's index must be below a non-zero group count, a keyframe may not
  // carry a reference, and a reference needs all four of its bytes.
  const Case cases[] = {
      {"empty", {}},
      {"17 header bytes", first(header(1, 0, 1, 0, 0), 17)},
      {"index == count", header(1, 3, 3, 0, 0)},
      {"count 0", header(1, 0, 0, 0, 0)},
      {"parity index == groups", header(1, 3, 9, 0x02, 3)},
      {"parity without groups", header(1, 0, 9, 0x02, 0)},
      {"keyframe with reference", cat(header(1, 0, 1, 0x11, 0), {0, 0, 0, 1})},
      {"reference cut short", cat(header(1, 0, 1, 0x10, 0), {0, 0, 1})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;
}

TEST(VideoFragment, AcceptsEdgeForms) {
  // A parity fragment's index is checked against its group count of 3, not its count of 5, and the
  // one remaining byte is its payload.
  auto p = decode(cat(header(1, 2, 5, 0x02, 3), {0xAA}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->parity);
  EXPECT_EQ(p->payload, Bytes{0xAA});

  // The four bytes after the header are the big-endian reference 0x00000102, leaving nothing for
  // the payload.
  auto r = decode(cat(header(1, 0, 1, 0x10, 0), {0, 0, 1, 2}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reference_id, 0x102u);
  EXPECT_TRUE(r->payload.empty());

  // Unknown flag bits 6 and 7 are accepted on decode.
  auto k = decode(header(1, 0, 1, 0xC1, 0));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->keyframe);
  WireWriter w;
  encode_video_fragment(w, *k);
  EXPECT_EQ(w.bytes()[8], 0x01);  // bits 6 and 7 vanish
}

TEST(Parity, WorkedExample) {
  const Bytes a{0x61, 0x62, 0x63}, b{0x64, 0x65}, c{0x66, 0x67, 0x68, 0x69};
  const std::span<const uint8_t> all[] = {a, b, c};
  // The parity payload starts with the 16-bit XOR of the member lengths, 3 ^ 2 ^ 4 = 5. Then comes
  // the XOR of the members, with shorter ones padded with zeros to the longest length of 4 bytes.
  const Bytes parity = make_parity_payload(all);
  EXPECT_EQ(parity, (Bytes{0x00, 0x05, 0x61 ^ 0x64 ^ 0x66, 0x62 ^ 0x65 ^ 0x67, 0x63 ^ 0x68, 0x69}));
  const std::span<const uint8_t> others[] = {a, b};
  // XOR with the present members gives back the lost length, 5 ^ 3 ^ 2 = 4, and the lost member's
  // bytes.
  EXPECT_EQ(recover_missing_fragment(parity, others), c);

  Bytes lying = parity;
  lying[1] = 0x07;  // claims a 7 ^ 3 ^ 2 = 6-byte fragment; only 4 bytes are carried
  EXPECT_FALSE(recover_missing_fragment(lying, others));
  // A single byte cannot even hold the length word.
  EXPECT_FALSE(recover_missing_fragment(Bytes{0x00}, others));
}

// Drops each member of a group in turn and rebuilds it bit-exactly, length
// included, for groups with empty, equal, unequal and 64 KiB+ payloads.
TEST(Parity, RebuildsEachDroppedMemberExactly) {
  // A fixed seed keeps the random payloads the same from run to run.
  std::mt19937 rng(1234);
  const std::vector<std::vector<std::size_t>> shapes = {
      {0}, {5}, {0, 0}, {1200, 1200, 1200}, {1200, 17, 0, 1199, 3}, {0, 40}, {70000, 12}, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const auto& shape : shapes) {
    std::vector<Bytes> group;
    for (std::size_t len : shape) {
      Bytes p(len);
      for (auto& x : p) x = static_cast<uint8_t>(rng());
      group.push_back(std::move(p));
    }
    // Each Bytes converts to a read-only span over the group's own storage, so group must outlive
    // views.
    std::vector<std::span<const uint8_t>> views(group.begin(), group.end());
    const Bytes parity = make_parity_payload(views);
    for (std::size_t drop = 0; drop < group.size(); ++drop) {
      // For one-member groups, others stays empty and the parity alone must give the member back,
      // length included.
      std::vector<std::span<const uint8_t>> others;
      // Present members in reverse order: recovery must not depend on order.
      for (std::size_t i = group.size(); i-- > 0;)
        if (i != drop) others.push_back(group[i]);
      auto got = recover_missing_fragment(parity, others);
      // 70000 does not fit the 16-bit length, so only a mismatch is required for that member. Its
      // 12-byte partner in the same group must still come back exactly.
      if (group[drop].size() > 65535) {
        EXPECT_FALSE(got && *got == group[drop]);  // the length word holds 16 bits only
        continue;
      }
      ASSERT_TRUE(got) << "shape " << shape.size() << " drop " << drop;
      EXPECT_EQ(*got, group[drop]) << "shape " << shape.size() << " drop " << drop;
    }
  }
}

// A list is a count byte followed by a 16-bit length and the bytes for each unit. Here the units
// are 0xAA and an empty one, and the trailing 9 stays unread.
TEST(NalList, ReadsAndRejects) {
  {
    const Bytes b{2, 0, 1, 0xAA, 0, 0, 9};
    WireReader r(b);
    auto l = read_nal_list(r);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, (NalList{{0xAA}, {}}));
    EXPECT_EQ(r.remaining(), 1u);
  }
  // Inputs missing the count, a length, length bytes, a payload byte or the second unit all fail.
  // The offset must stay at 0, so a failed read consumes nothing.
  for (const Bytes& bad : {Bytes{}, Bytes{1}, Bytes{1, 0}, Bytes{1, 0, 2, 0xAA}, Bytes{2, 0, 1, 0xAA}}) {
    WireReader r(bad);
    EXPECT_FALSE(read_nal_list(r));
    EXPECT_EQ(r.offset(), 0u);
  }
}

TEST(MediaPayload, SingleParsesAndRoundTrips) {
  const FrameFacts facts{.frame_id = 9, .keyframe = true, .timestamp = 123, .ack_requested = true,
                         .reference_id = std::nullopt, .layered = false};
  // A body of a single zero byte decodes to an empty single payload; the frame facts are copied
  // into the result.
  auto empty = parse_media_payload(facts, Bytes{0x00});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<SinglePayload>(empty->body), SinglePayload{});
  EXPECT_EQ(empty->frame_id, 9u);
  EXPECT_TRUE(empty->keyframe);
  EXPECT_TRUE(empty->ack_requested);
  EXPECT_EQ(empty->timestamp, 123u);

  const SinglePayload body{{{0x40, 1}, {0x42, 1, 2}}, {0, 0, 0, 1, 0x26}};
  auto back = parse_media_payload(facts, encode_media_body(body));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->layered());
  EXPECT_EQ(std::get<SinglePayload>(back->body), body);

  // An empty body fails, as does a NAL length of 5 with only one byte behind it.
  EXPECT_FALSE(parse_media_payload(facts, Bytes{}));
  EXPECT_FALSE(parse_media_payload(facts, Bytes{1, 0, 5, 1}));
}

TEST(MediaPayload, LayeredParsesAndRejects) {
  // layered = true selects the LayeredPayload form of the body.
  FrameFacts facts{.frame_id = 1, .reference_id = 4, .layered = true};
  const LayeredPayload body{{MediaUnit{true, {{0x42, 1}}, {0, 0, 0, 1, 9}}, MediaUnit{false, {}, {}},
                             MediaUnit{true, {}, {1, 2, 3}}}};
  const Bytes wire = encode_media_body(body);
  auto back = parse_media_payload(facts, wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reference_id, 4u);
  EXPECT_EQ(std::get<LayeredPayload>(back->body), body);

  // Every proper prefix is incomplete, and one stray byte is too many.
  for (std::size_t n = 0; n < wire.size(); ++n)
    EXPECT_FALSE(parse_media_payload(facts, std::span(wire).first(n))) << n;
  EXPECT_FALSE(parse_media_payload(facts, cat(wire, {0})));

  // Unit counts 0 and 5.
  EXPECT_FALSE(parse_media_payload(facts, Bytes{0}));
  Bytes five{5};
  // Each empty unit takes six bytes: a flag byte, a zero NAL count and a 32-bit data length of 0.
  // Four units is the most accepted.
  for (int i = 0; i < 5; ++i) five.insert(five.end(), {0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(parse_media_payload(facts, five));
  Bytes four{4};
  for (int i = 0; i < 4; ++i) four.insert(four.end(), {0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(parse_media_payload(facts, four));

  // The unit flag is the lowest bit of its byte.
  auto f3 = parse_media_payload(facts, Bytes{1, 0x03, 0, 0, 0, 0, 0});
  // Bit 1 does not set the flag and does not cause a rejection either.
  auto f2 = parse_media_payload(facts, Bytes{1, 0x02, 0, 0, 0, 0, 0});
  ASSERT_TRUE(f3 && f2);
  EXPECT_TRUE(std::get<LayeredPayload>(f3->body).units[0].flag);
  EXPECT_FALSE(std::get<LayeredPayload>(f2->body).units[0].flag);

  // A data length of 0xFFFFFFFF with a few bytes behind it.
  EXPECT_FALSE(parse_media_payload(facts, Bytes{1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}));
}

TEST(AnnexB, ConvertsAndDropsTruncatedTail) {
  // Four-byte big-endian lengths are replaced by 00 00 00 01 start codes. The second unit claims 5
  // bytes but has only 1, so it is dropped.
  const Bytes stream{0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 5, 0xCC};
  EXPECT_EQ(to_annex_b({}, stream), (Bytes{0, 0, 0, 1, 0xAA, 0xBB}));

  const std::vector<Bytes> ps{{0x40, 1}, {0x42, 2}};
  const Bytes zero_len{0, 0, 0, 0, 0, 0, 0, 1, 0x26, 0xFF, 0xFF};
  // Parameter sets come first, each with its own start code. The zero-length unit still yields a
  // bare start code, and the last two bytes are too short for a length word, so they are dropped.
  EXPECT_EQ(to_annex_b(ps, zero_len), (Bytes{0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0x26}));
  EXPECT_TRUE(to_annex_b({}, Bytes{}).empty());
  // A length of 0xFFFFFFFF with only one byte behind it yields nothing.
  EXPECT_TRUE(to_annex_b({}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}).empty());
}

}  // namespace
}  // namespace vt::proto
