// Frame assembler rules, case by case, with small hand-made frames and a hand-driven clock.
#include <gtest/gtest.h>

#include "support/sim_network.h"
#include "vt/client/assembler.h"

using namespace vt;
using client::Assembler;
using client::AssemblerLimits;
using client::NackRequest;
using test::at;

namespace {

// Fragment `index` of a frame of `count` data fragments. Fragment 0 opens the payload
// with an empty NAL list, so any complete frame parses; the rest are filler bytes.
proto::VideoFragment frag(uint32_t id, uint16_t index, uint16_t count, bool keyframe = false,
                          std::size_t size = 8) {
  proto::VideoFragment f;
  f.frame_id = id;
  f.index = index;
  f.count = count;
  f.keyframe = keyframe;
  f.timestamp = 1000 + id;
  f.payload.assign(size, static_cast<uint8_t>(index + 1));
  if (index == 0 && size > 0) f.payload[0] = 0x00;
  return f;
}

std::vector<uint32_t> ids(const std::vector<proto::MediaPayload>& out) {
  std::vector<uint32_t> v;
  for (const auto& p : out) v.push_back(p.frame_id);
  return v;
}

// Feeds every fragment of a frame except `skip`; returns what came out.
std::vector<uint32_t> feed(Assembler& a, uint32_t id, uint16_t count, double now, bool keyframe = false,
                           std::optional<uint16_t> skip = std::nullopt) {
  std::vector<uint32_t> out;
  for (uint16_t i = 0; i < count; ++i) {
    if (skip && *skip == i) continue;
    for (uint32_t x : ids(a.insert_fragment(frag(id, i, count, keyframe), at(now)))) out.push_back(x);
  }
  return out;
}

// An assembler that has handed out keyframe `id`, so it streams from id + 1.
Assembler streaming_from(uint32_t id, double now = 1.0) {
  Assembler a;
  EXPECT_EQ(feed(a, id, 1, now, true), std::vector<uint32_t>{id});
  return a;
}

}  // namespace

TEST(Assembler, FreshStartsAtAKeyframe) {
  Assembler a;
  EXPECT_TRUE(a.need_sync());
  EXPECT_TRUE(a.insert_fragment(frag(7, 0, 1), at(1.0)).empty());  // not a keyframe: refused
  EXPECT_EQ(a.pending_frames(), 0u);
  EXPECT_EQ(a.bytes_received(), 8u + 22u);

  auto out = a.insert_fragment(frag(8, 0, 1, true), at(1.001));
  ASSERT_EQ(ids(out), std::vector<uint32_t>{8});
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].timestamp, 1008u);
  EXPECT_FALSE(a.need_sync());
  EXPECT_EQ(a.next_id(), 9u);
  EXPECT_EQ(a.last_keyframe_id(), 8u);
  EXPECT_EQ(a.frames_completed(), 1u);
  EXPECT_EQ(a.frames_dropped(), 0u);
  EXPECT_EQ(a.fragments_expected(), 1u);
  EXPECT_EQ(a.held_bytes(), 0u);
}

TEST(Assembler, StaleDuplicateAndOutOfRangeFragmentsAreRefused) {
  Assembler a = streaming_from(10);
  const uint64_t received = a.bytes_received();
  EXPECT_TRUE(a.insert_fragment(frag(10, 0, 1, true), at(1.01)).empty());  // stale: older than next_id
  EXPECT_TRUE(a.insert_fragment(frag(3, 0, 2), at(1.01)).empty());
  EXPECT_EQ(a.bytes_received(), received + 60);
  EXPECT_EQ(a.pending_frames(), 0u);
  EXPECT_EQ(a.highest_id(), 10u);

  // Frame 11: 4 data fragments, 2 parity groups (header facts come from the first fragment).
  auto first = frag(11, 0, 4);
  first.parity_groups = 2;
  a.insert_fragment(first, at(1.02));
  const uint64_t held = a.held_bytes();
  auto beyond = frag(11, 4, 8);  // index inside its own count, outside the frame's
  auto parity_out = frag(11, 2, 4);
  parity_out.parity = true;  // group 2 of 2
  auto parity_ok = frag(11, 1, 4);
  parity_ok.parity = true;
  for (const auto& f : {first, beyond, parity_out}) EXPECT_TRUE(a.insert_fragment(f, at(1.03)).empty());
  EXPECT_EQ(a.held_bytes(), held);
  a.insert_fragment(parity_ok, at(1.03));
  EXPECT_EQ(a.held_bytes(), held + 8);
  a.insert_fragment(parity_ok, at(1.03));  // a repeated parity fragment
  EXPECT_EQ(a.held_bytes(), held + 8);

  // Parity for a frame without parity groups.
  auto plain = frag(12, 0, 2);
  a.insert_fragment(plain, at(1.04));
  auto stray = frag(12, 0, 2);
  stray.parity = true;
  EXPECT_TRUE(a.insert_fragment(stray, at(1.04)).empty());
  EXPECT_EQ(a.held_bytes(), held + 16);
}

// A newer complete frame abandons an incomplete head only when it can be shown
// without it: whether it can depends on what it is built on, the frame before
// it or the reference it names.
TEST(Assembler, ANewerCompleteFrameAbandonsTheHeadOnlyWhenItStandsWithoutIt) {
  // No reference ids: 11 is built on 10, so giving 10 up for it would lose
  // both. 10 is waited for, and 11 comes out right after it.
  Assembler a = streaming_from(9);
  EXPECT_TRUE(feed(a, 10, 3, 1.01, false, 1).empty());  // 10 lacks fragment 1, no parity
  EXPECT_TRUE(feed(a, 11, 3, 1.02).empty());
  EXPECT_EQ(a.frames_dropped(), 0u);
  EXPECT_EQ(a.next_id(), 10u);
  EXPECT_FALSE(a.need_sync());
  auto again = frag(10, 1, 3);
  again.retransmission = true;
  EXPECT_EQ(ids(a.insert_fragment(again, at(1.05))), (std::vector<uint32_t>{10, 11}));

  // When 10 never comes, its deadline gives it up and 11 (built on it) with
  // it; everything waits for a keyframe.
  Assembler d = streaming_from(9);
  feed(d, 10, 3, 1.01, false, 1);
  feed(d, 11, 3, 1.02);
  EXPECT_TRUE(d.expire(at(1.01 + 0.15)).empty());  // rtt 0.05: the deadline is 155 ms
  EXPECT_EQ(d.next_id(), 10u);
  EXPECT_TRUE(d.expire(at(1.01 + 0.16)).empty());
  EXPECT_EQ(d.frames_dropped(), 2u);
  EXPECT_FALSE(d.is_pending(10));
  EXPECT_FALSE(d.is_pending(11));
  EXPECT_EQ(d.fragments_lost(), 1u);  // 10's missing fragment
  EXPECT_TRUE(d.need_sync());
  EXPECT_TRUE(d.needs_keyframe(at(1.17)));
  EXPECT_TRUE(feed(d, 12, 1, 1.18).empty());
  EXPECT_EQ(feed(d, 13, 1, 1.19, true), std::vector<uint32_t>{13});
  EXPECT_FALSE(d.need_sync());

  // A keyframe that completes does not need the head: the head goes at once.
  Assembler k = streaming_from(9);
  feed(k, 10, 3, 1.01, false, 1);
  EXPECT_EQ(feed(k, 11, 2, 1.02, true), std::vector<uint32_t>{11});
  EXPECT_EQ(k.frames_dropped(), 1u);

  // Reference ids: 12 names 10, which was handed out, so it comes out; 13 names the
  // abandoned 11, so it does not.
  auto refers = [](Assembler& x, uint32_t id, uint32_t ref, double now, std::optional<uint16_t> skip = {}) {
    std::vector<uint32_t> out;
    for (uint16_t i = 0; i < 2; ++i) {
      if (skip && *skip == i) continue;
      auto f = frag(id, i, 2);
      f.reference_id = ref;
      for (uint32_t o : ids(x.insert_fragment(f, at(now)))) out.push_back(o);
    }
    return out;
  };
  Assembler b = streaming_from(9);
  EXPECT_EQ(refers(b, 10, 9, 1.01), std::vector<uint32_t>{10});
  EXPECT_TRUE(refers(b, 11, 10, 1.02, 1).empty());
  EXPECT_EQ(refers(b, 12, 10, 1.03), std::vector<uint32_t>{12});
  EXPECT_EQ(b.frames_dropped(), 1u);
  EXPECT_FALSE(b.need_sync());
  EXPECT_TRUE(refers(b, 13, 11, 1.04).empty());
  EXPECT_TRUE(b.need_sync());
  // 14 refers to keyframe 9, so the decoder can start again there.
  EXPECT_EQ(refers(b, 14, 9, 1.05), std::vector<uint32_t>{14});
  EXPECT_FALSE(b.need_sync());

  // With 13 and 14 both incomplete, 15 completing moves the head to 14 only; 14 names
  // frame 12 that came out, and once complete it comes out with 15.
  Assembler c = streaming_from(11);
  EXPECT_EQ(refers(c, 12, 11, 1.01), std::vector<uint32_t>{12});
  refers(c, 13, 12, 1.01, 0);
  refers(c, 14, 12, 1.01, 0);
  EXPECT_TRUE(refers(c, 15, 14, 1.02).empty());
  EXPECT_EQ(c.next_id(), 14u);
  EXPECT_EQ(c.frames_dropped(), 1u);
  auto last = frag(14, 0, 2);
  last.reference_id = 12;
  EXPECT_EQ(ids(c.insert_fragment(last, at(1.03))), (std::vector<uint32_t>{14, 15}));
}

TEST(Assembler, ParityRebuildsOneLostFragmentPerGroup) {
  // count 5, 2 groups: group 0 = {0, 2, 4}, group 1 = {1, 3}.
  auto make = [](uint32_t id) {
    std::vector<proto::VideoFragment> data;
    for (uint16_t i = 0; i < 5; ++i) {
      auto f = frag(id, i, 5, false, 3 + i);  // unequal lengths
      f.parity_groups = 2;
      data.push_back(f);
    }
    std::vector<proto::VideoFragment> parity;
    for (uint16_t g = 0; g < 2; ++g) {
      std::vector<std::span<const uint8_t>> members;
      for (uint16_t i = g; i < 5; i += 2) members.emplace_back(data[i].payload);
      auto p = data[0];
      p.parity = true;
      p.index = g;
      p.payload = proto::make_parity_payload(members);
      parity.push_back(p);
    }
    return std::pair{data, parity};
  };

  Assembler a = streaming_from(1);
  auto [data, parity] = make(2);
  for (uint16_t i : {0, 1, 2, 4}) a.insert_fragment(data[i], at(1.01));
  auto out = a.insert_fragment(parity[1], at(1.01));  // rebuilds 3
  ASSERT_EQ(ids(out), std::vector<uint32_t>{2});
  EXPECT_EQ(a.fragments_rebuilt(), 1u);
  EXPECT_EQ(a.fragments_lost(), 1u);
  proto::Bytes joined;
  for (const auto& f : data) joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  const auto& body = std::get<proto::SinglePayload>(out[0].body);
  EXPECT_EQ(body.data, proto::Bytes(joined.begin() + 1, joined.end()));

  // Parity first, then the data: rebuilt as soon as only one member is missing.
  Assembler b = streaming_from(1);
  auto [d2, p2] = make(2);
  b.insert_fragment(p2[0], at(1.01));
  for (uint16_t i : {0, 1, 3}) b.insert_fragment(d2[i], at(1.01));
  EXPECT_EQ(ids(b.insert_fragment(d2[4], at(1.01))), std::vector<uint32_t>{2});

  // Two lost in one group: beyond repair.
  Assembler c = streaming_from(1);
  auto [d3, p3] = make(2);
  for (uint16_t i : {0, 2, 4}) c.insert_fragment(d3[i], at(1.01));
  for (const auto& p : p3) EXPECT_TRUE(c.insert_fragment(p, at(1.01)).empty());
  EXPECT_EQ(c.fragments_rebuilt(), 0u);
  EXPECT_TRUE(c.is_pending(2));

  // More parity groups than data fragments: a group of one member is its own copy.
  Assembler d = streaming_from(1);
  auto lone = frag(2, 1, 2, false, 5);
  auto first = frag(2, 0, 2);
  first.parity_groups = lone.parity_groups = 5;
  std::vector<std::span<const uint8_t>> members{lone.payload};
  auto copy = first;
  copy.parity = true;
  copy.index = 1;
  copy.payload = proto::make_parity_payload(members);
  d.insert_fragment(first, at(1.01));
  EXPECT_EQ(ids(d.insert_fragment(copy, at(1.01))), std::vector<uint32_t>{2});
  EXPECT_EQ(d.fragments_rebuilt(), 1u);
}

TEST(Assembler, BigJumpsNeedAKeyframe) {
  Assembler a = streaming_from(100);  // next_id 101
  EXPECT_TRUE(a.insert_fragment(frag(101 + 1025, 0, 2), at(1.01)).empty());
  EXPECT_FALSE(a.is_pending(101 + 1025));
  EXPECT_EQ(a.highest_id(), 100u);
  a.insert_fragment(frag(101 + 1024, 0, 2), at(1.01));  // exactly 1024 ahead: handled normally
  EXPECT_TRUE(a.is_pending(101 + 1024));
  EXPECT_EQ(a.missing_frames(), AssemblerLimits::max_missing_frames);

  // A keyframe 1025 ahead restarts the stream there.
  const uint32_t dropped = a.frames_dropped();
  auto out = a.insert_fragment(frag(101 + 1024 + 1025, 0, 1, true), at(1.02));
  EXPECT_EQ(ids(out), std::vector<uint32_t>{101 + 1024 + 1025});
  EXPECT_EQ(a.frames_dropped(), dropped + 1);
  EXPECT_FALSE(a.is_pending(101 + 1024));
  EXPECT_EQ(a.missing_frames(), 0u);
  EXPECT_EQ(a.last_keyframe_id(), 101u + 1024 + 1025);
  EXPECT_EQ(a.next_id(), 101u + 1024 + 1026);
}

TEST(Assembler, IdsWrapAt32Bits) {
  Assembler a = streaming_from(0xFFFFFFFEu);
  EXPECT_TRUE(feed(a, 0xFFFFFFFFu, 2, 1.01, false, 1).empty());
  EXPECT_TRUE(feed(a, 0, 2, 1.01, false, 1).empty());
  feed(a, 2, 2, 1.01, false, 1);  // 1 is now missing
  EXPECT_TRUE(a.is_missing(1));
  // Requests go oldest first across the wrap: fragments of 0xFFFFFFFF, 0, 2, then frame 1.
  const auto nacks = a.nack_list(at(1.2));
  EXPECT_EQ(nacks, (std::vector<NackRequest>{{0xFFFFFFFFu, {1}}, {0, {1}}, {2, {1}}, {1, {}}}));
  auto out = a.insert_fragment(frag(0xFFFFFFFFu, 1, 2), at(1.21));
  EXPECT_EQ(ids(out), std::vector<uint32_t>{0xFFFFFFFFu});
  out = a.insert_fragment(frag(0, 1, 2), at(1.21));
  EXPECT_EQ(ids(out), std::vector<uint32_t>{0});
  EXPECT_EQ(a.next_id(), 1u);
  EXPECT_TRUE(a.insert_fragment(frag(0xFFFFFFFFu, 0, 2), at(1.22)).empty());  // stale across the wrap
  EXPECT_FALSE(a.is_pending(0xFFFFFFFFu));
}

TEST(Assembler, NinetyFramesInFlightAtMost) {
  Assembler a = streaming_from(0);
  for (uint32_t id = 1; id <= 90; ++id) a.insert_fragment(frag(id, 0, 2), at(1.01));
  EXPECT_EQ(a.pending_frames(), 90u);
  // One more frame: the head is given up; nothing is a sync frame, so everything goes.
  EXPECT_TRUE(a.insert_fragment(frag(91, 0, 2), at(1.01)).empty());
  EXPECT_EQ(a.pending_frames(), 0u);
  EXPECT_EQ(a.frames_dropped(), 90u);
  EXPECT_TRUE(a.need_sync());
  EXPECT_EQ(a.next_id(), 92u);
  EXPECT_EQ(a.held_bytes(), 0u);
  EXPECT_EQ(a.held_fragments(), 0u);

  // With a keyframe pending, the stream goes on from it.
  Assembler b = streaming_from(0);
  for (uint32_t id = 1; id <= 90; ++id) b.insert_fragment(frag(id, 0, 2, id == 50), at(1.01));
  b.insert_fragment(frag(91, 0, 2), at(1.01));
  EXPECT_EQ(b.next_id(), 50u);
  EXPECT_EQ(b.frames_dropped(), 49u);
  EXPECT_TRUE(b.is_pending(91));
}

TEST(Assembler, OversizedFramesAreDroppedWhole) {
  // 16 MiB per frame: 280 fragments of 60,000 bytes pass it at the last one.
  Assembler a = streaming_from(0);
  for (uint16_t i = 0; i < 279; ++i) a.insert_fragment(frag(1, i, 300, false, 60'000), at(1.01));
  EXPECT_EQ(a.held_bytes(), 279u * 60'000);
  a.insert_fragment(frag(1, 279, 300, false, 60'000), at(1.01));
  EXPECT_FALSE(a.is_pending(1));
  EXPECT_EQ(a.held_bytes(), 0u);
  EXPECT_TRUE(a.need_sync());

  // 48 MiB over all frames: the frame whose fragment would pass it is dropped whole.
  Assembler b = streaming_from(0);
  for (uint32_t id = 1; id <= 3; ++id) {
    for (uint16_t i = 0; i < 250; ++i) b.insert_fragment(frag(id, i, 300, false, 60'000), at(1.01));
  }
  EXPECT_EQ(b.held_bytes(), 3u * 250 * 60'000);
  for (uint16_t i = 0; i < 100; ++i) b.insert_fragment(frag(4, i, 300, false, 60'000), at(1.01));
  EXPECT_FALSE(b.is_pending(4));
  EXPECT_LE(b.held_bytes(), AssemblerLimits::max_held_bytes);
  EXPECT_TRUE(b.need_sync());  // and with no sync frame pending, the others go too
  EXPECT_EQ(b.pending_frames(), 0u);

  // Empty fragments hold no payload but still cost memory: their number is bounded too.
  Assembler c = streaming_from(0);
  for (uint32_t id = 1; id <= 2; ++id) {
    for (uint16_t i = 0; i < 65'534; ++i) c.insert_fragment(frag(id, i, 65'535, false, 0), at(1.01));
  }
  for (uint16_t i = 0; i < 4; ++i) c.insert_fragment(frag(3, i, 65'535, false, 0), at(1.01));
  EXPECT_EQ(c.held_fragments(), AssemblerLimits::max_held_fragments);
  EXPECT_EQ(c.held_bytes(), 0u);
  EXPECT_TRUE(c.is_pending(3));
  c.insert_fragment(frag(3, 4, 65'535, false, 0), at(1.01));
  EXPECT_FALSE(c.is_pending(3));
  EXPECT_TRUE(c.need_sync());
}

TEST(Assembler, FragmentRequestsComeInRunsOf500AtMostFourTimesAndSixteenForAKeyframe) {
  Assembler a = streaming_from(0);
  a.insert_fragment(frag(1, 700, 1900), at(1.0));  // missing 1899 fragments
  EXPECT_TRUE(a.nack_list(at(1.029)).empty());     // newest frame: 30 ms of quiet first
  ASSERT_EQ(a.next_deadline(), at(1.031));
  auto nacks = a.nack_list(at(1.031));
  ASSERT_EQ(nacks.size(), 4u);
  EXPECT_EQ(nacks[0].indices.size(), 500u);
  EXPECT_EQ(nacks[0].indices.front(), 0u);
  EXPECT_EQ(nacks[1].indices.front(), 500u);
  EXPECT_EQ(nacks[2].indices.size(), 500u);
  EXPECT_EQ(nacks[2].indices.front(), 1001u);  // 700 arrived
  EXPECT_EQ(nacks[3].indices.size(), 399u);
  EXPECT_EQ(nacks[3].indices.back(), 1899u);
  EXPECT_EQ(a.fragments_requested(), 1899u);

  // Repeats: not within max(1.2 x rtt, 20 ms) of the last request, and four requests in all.
  EXPECT_TRUE(a.nack_list(at(1.051)).empty());
  EXPECT_EQ(a.next_deadline(), at(1.031 + 0.06 + 0.001));  // rtt 0.05: 1.2 x rtt = 60 ms
  int rounds = 1;
  for (double t = 1.05; t < 3.0; t += 0.01) rounds += a.nack_list(at(t)).empty() ? 0 : 1;
  EXPECT_EQ(rounds, 4);
  EXPECT_EQ(a.next_deadline(), std::nullopt);

  // 1200 missing: 500, 500, 200.
  Assembler b = streaming_from(0);
  b.insert_fragment(frag(1, 1200, 1201), at(1.0));
  nacks = b.nack_list(at(1.1));
  ASSERT_EQ(nacks.size(), 3u);
  EXPECT_EQ(nacks[2].indices.size(), 200u);
  // A keyframe, which every later frame needs, is asked for until it comes: 16 times at most.
  Assembler k;
  k.insert_fragment(frag(5, 0, 3, true), at(1.0));
  int key_rounds = 0;
  for (double t = 1.0; t < 3.5; t += 0.01) key_rounds += k.nack_list(at(t)).empty() ? 0 : 1;
  EXPECT_EQ(key_rounds, 16);
  EXPECT_EQ(k.next_deadline(), std::nullopt);
}

TEST(Assembler, WholeFrameRequestsAndTheNackFactor) {
  Assembler a = streaming_from(0);
  feed(a, 1, 2, 1.0, false, 1);
  feed(a, 4, 2, 1.0, false, 1);  // 2 and 3 missing
  EXPECT_TRUE(a.is_missing(2) && a.is_missing(3));
  auto nacks = a.nack_list(at(1.0125));
  EXPECT_EQ(nacks, (std::vector<NackRequest>{{1, {1}}, {2, {}}, {3, {}}}));
  EXPECT_EQ(a.fragments_requested(), 3u);
  // A requested frame that then arrives as an original (not a retransmission): the
  // first requests were too eager, so the factor grows.
  a.insert_fragment(frag(2, 0, 2), at(1.02));
  EXPECT_DOUBLE_EQ(a.nack_factor(), 1.3);
  auto again = frag(3, 0, 2);
  again.retransmission = true;
  a.insert_fragment(again, at(1.02));
  EXPECT_DOUBLE_EQ(a.nack_factor(), 1.3 * 0.97);
  auto fix = frag(1, 1, 2);
  fix.retransmission = true;
  a.insert_fragment(fix, at(1.02));  // 1 completes
  EXPECT_DOUBLE_EQ(a.nack_factor(), 1.3 * 0.97 * 0.97);
  EXPECT_EQ(a.next_id(), 2u);
}

TEST(Assembler, FramesFoundMissingAfterASilenceAreDatedBack) {
  // Head: keyframe 1, one fragment of two (a sync frame has 2 s before it is given up).
  Assembler a;
  a.insert_fragment(frag(1, 0, 2, true), at(1.0));
  // 0.6 s without anything, then frame 4: 2 and 3 went missing around the last arrival,
  // so they are asked for at once.
  a.insert_fragment(frag(4, 0, 2), at(1.6));
  EXPECT_TRUE(a.is_missing(2) && a.is_missing(3));
  EXPECT_EQ(a.nack_list(at(1.6)), (std::vector<NackRequest>{{1, {1}}, {2, {}}, {3, {}}}));

  // After a shorter gap they are dated now and wait their 12 ms.
  Assembler b;
  b.insert_fragment(frag(1, 0, 2, true), at(1.0));
  b.insert_fragment(frag(4, 0, 2), at(1.4));
  EXPECT_EQ(b.nack_list(at(1.4)), (std::vector<NackRequest>{{1, {1}}}));
  EXPECT_EQ(b.next_deadline(), at(1.4 + 0.012 + 0.001));
}

TEST(Assembler, AFrameThatDoesNotParseForcesResync) {
  Assembler a = streaming_from(0);
  auto bad = frag(1, 0, 1);
  bad.layered = true;
  bad.payload = {0x00};  // a layered payload of zero units
  EXPECT_TRUE(a.insert_fragment(bad, at(1.01)).empty());
  EXPECT_TRUE(a.need_sync());
  EXPECT_EQ(a.frames_completed(), 1u);
  EXPECT_EQ(a.frames_dropped(), 0u);
  // Frame 2 (no sync) is refused; a frame that refers to keyframe 0 is where the stream starts again.
  EXPECT_TRUE(feed(a, 2, 1, 1.02).empty());
  EXPECT_FALSE(a.is_pending(2));
  auto ref = frag(3, 0, 1);
  ref.reference_id = 0;
  EXPECT_EQ(ids(a.insert_fragment(ref, at(1.03))), std::vector<uint32_t>{3});
  EXPECT_FALSE(a.need_sync());
}

TEST(Assembler, ExpireGivesUpHeadsOnTheirDeadlines) {
  // rtt 50 ms: a non-sync head gets clamp(2.5 x rtt + 30 ms) = 155 ms.
  Assembler a = streaming_from(0);
  feed(a, 1, 2, 1.0, false, 1);
  EXPECT_TRUE(a.expire(at(1.154)).empty());
  EXPECT_EQ(a.frames_dropped(), 0u);
  a.expire(at(1.156));
  EXPECT_EQ(a.frames_dropped(), 1u);
  EXPECT_TRUE(a.need_sync());
  EXPECT_EQ(a.next_id(), 2u);

  // A keyframe head gets 2 s.
  Assembler b;
  feed(b, 10, 2, 1.0, true, 1);
  EXPECT_EQ(b.next_id(), 10u);
  b.set_rtt(0.001);
  EXPECT_TRUE(b.expire(at(2.9)).empty());
  EXPECT_TRUE(b.is_pending(10));
  EXPECT_FALSE(b.needs_keyframe(at(2.9)));
  b.expire(at(3.01));
  EXPECT_FALSE(b.is_pending(10));
  EXPECT_TRUE(b.needs_keyframe(at(3.01)));

  // A missing head: 60 ms at the shortest.
  Assembler c = streaming_from(0);
  c.set_rtt(0.001);
  feed(c, 2, 2, 1.0, false, 1);
  EXPECT_TRUE(c.is_missing(1));
  c.expire(at(1.059));
  EXPECT_EQ(c.frames_dropped(), 0u);
  c.expire(at(1.061));
  EXPECT_EQ(c.frames_dropped(), 2u);  // 1 (missing) and 2 (pending, not a sync frame)
  EXPECT_EQ(c.next_id(), 3u);
  // A large frame takes a good part of a frame interval to send: its time
  // counts from the last fragment the host sent, not from its first. A
  // fragment sent again on request does not move it.
  Assembler d = streaming_from(0);
  d.insert_fragment(frag(1, 0, 4), at(1.0));
  d.insert_fragment(frag(1, 3, 4), at(1.04));  // 1 lacks fragments 1 and 2
  EXPECT_TRUE(d.expire(at(1.19)).empty());
  EXPECT_EQ(d.frames_dropped(), 0u) << "given up 190 ms after its first fragment, 150 after its last";
  auto late = frag(1, 2, 4);
  late.retransmission = true;
  d.insert_fragment(late, at(1.19));
  d.expire(at(1.04 + 0.156));
  EXPECT_EQ(d.frames_dropped(), 1u);
}

TEST(Assembler, NeedsKeyframeWhileNoSyncFrameIsComing) {
  Assembler a;
  EXPECT_TRUE(a.needs_keyframe(at(1.0)));  // fresh, nothing pending
  a.insert_fragment(frag(5, 0, 3, true), at(1.0));
  EXPECT_FALSE(a.needs_keyframe(at(1.0)));  // storing it cleared need_sync
  EXPECT_FALSE(a.need_sync());
  EXPECT_EQ(a.next_deadline(), at(1.031));
}
