// Frame assembly of a real HEVC stream (libx265, made at test time) sent over a
// simulated network with loss, bursts, reordering and duplication.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/hevc_stream.h"
#include "support/sim_network.h"
#include "vt/client/video_frame.h"
#include "vt/stream_fixtures/hevc_encoder.h"

using namespace vt;
using test::OutputFrame;
using test::SessionOptions;
using test::SessionResult;

namespace {

int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

const proto::SinglePayload* single(const proto::MediaPayload& p) { return std::get_if<proto::SinglePayload>(&p.body); }

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(test::shared_stream().size(), 200u) << "ffmpeg/libx265 made no stream"; }
  const std::vector<test::AccessUnit>& stream() const { return test::shared_stream(); }

  // Ids of the frames handed out.
  static std::vector<uint32_t> ids_out(const SessionResult& r) {
    std::vector<uint32_t> ids;
    for (const auto& f : r.frames) ids.push_back(f.payload.frame_id);
    return ids;
  }

  // What must hold for every session: frames leave in id order, bit-exact,
  // whenever the assembler was resynchronising the first frame out is one the
  // decoder can start from, and no frame out is built on one that was not
  // (its reference, or the frame before it when it names none).
  void check_output(const SessionOptions& o, const SessionResult& r) const {
    std::optional<uint32_t> prev;
    std::optional<uint32_t> last_key;
    std::set<uint32_t> out_since_key;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
      const auto& f = r.frames[i];
      const uint32_t id = f.payload.frame_id;
      SCOPED_TRACE(::testing::Message() << "frame " << id << " out at " << f.time);
      const uint32_t shifted = o.jump_at >= 0 && diff(id, o.first_id) >= o.jump_at + static_cast<int32_t>(o.jump_by) ? o.jump_by : 0;
      ASSERT_GE(diff(id - shifted, o.first_id), 0);
      ASSERT_LT(diff(id - shifted, o.first_id), o.frames);
      if (prev) {
        ASSERT_GT(diff(id, *prev), 0) << "out of order after " << *prev;
      }
      const auto& au = stream()[r.unit_of.at(id)];
      EXPECT_EQ(f.payload.keyframe, au.keyframe);
      const auto* body = single(f.payload);
      ASSERT_NE(body, nullptr);
      EXPECT_TRUE(body->nal_list == au.parameter_sets) << "parameter sets differ";
      EXPECT_TRUE(body->data == test::length_prefixed(au.nal_units)) << "slice data differs";
      const bool sync = f.payload.keyframe || (f.payload.reference_id && last_key && *f.payload.reference_id == *last_key);
      if (f.need_sync_before && (i == 0 || r.frames[i - 1].time != f.time || !r.frames[i - 1].need_sync_before)) {
        EXPECT_TRUE(sync) << "resynchronised on a frame the decoder cannot start from";
      }
      if (f.payload.keyframe) {
        last_key = id;
        out_since_key.clear();
      } else {
        const uint32_t base = f.payload.reference_id.value_or(id - 1);
        EXPECT_TRUE(out_since_key.contains(base)) << "handed out without frame " << base << " it is built on";
      }
      out_since_key.insert(id);
      prev = id;
    }
    const auto& a = r.assembler;
    EXPECT_EQ(r.undecodable, 0u);
    EXPECT_EQ(a.frames_completed(), r.frames.size());
    EXPECT_LE(r.max_pending, client::AssemblerLimits::max_pending_frames);
    EXPECT_LE(r.max_missing, client::AssemblerLimits::max_missing_frames);
    EXPECT_LE(r.max_held_bytes, client::AssemblerLimits::max_held_bytes);
    EXPECT_TRUE(r.needless_nacks.empty()) << "asked again for something that had arrived";
    std::map<uint32_t, int> fragment_requests, frame_requests;
    for (const auto& n : r.nacks) {
      EXPECT_LE(n.request.indices.size(), client::AssemblerLimits::max_nack_indices);
      EXPECT_TRUE(std::is_sorted(n.request.indices.begin(), n.request.indices.end()));
      ++(n.request.indices.empty() ? frame_requests : fragment_requests)[n.request.frame_id];
    }
    for (auto [id, k] : fragment_requests) EXPECT_LE(k, 4) << "frame " << id;
    for (auto [id, k] : frame_requests) EXPECT_LE(k, 4) << "frame " << id;
  }
};

TEST_F(StreamTest, CleanNetworkDeliversEveryFrameWithoutRequests) {
  SessionOptions o;
  o.parity_groups = 4;
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  EXPECT_EQ(r.frames.size(), static_cast<std::size_t>(o.frames));
  EXPECT_TRUE(r.nacks.empty());
  EXPECT_EQ(r.assembler.frames_dropped(), 0u);
  EXPECT_EQ(r.assembler.fragments_lost(), 0u);
  EXPECT_EQ(r.assembler.fragments_expected(), r.data_fragments_sent);
  EXPECT_EQ(r.assembler.held_bytes(), 0u);
  EXPECT_EQ(r.assembler.pending_frames(), 0u);
  EXPECT_FALSE(r.assembler.need_sync());
}

TEST_F(StreamTest, ReorderingAndDuplicatesChangeNothing) {
  SessionOptions o;
  o.down.jitter = 0.004;  // fragments overtake each other, even across frames
  o.down.duplicate = 0.2;
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  EXPECT_EQ(r.frames.size(), static_cast<std::size_t>(o.frames));
  EXPECT_EQ(r.assembler.frames_dropped(), 0u);
  EXPECT_EQ(r.assembler.fragments_lost(), 0u);
}

}  // namespace


// Randomised sessions: whatever the network does, what leaves is in order, bit-exact,
// asked for no more than needed, and within the limits.
TEST_F(StreamTest, SurvivesLossBurstsReorderingAndDuplicates) {
  struct Case {
    const char* name;
    double loss, burst_enter, jitter, duplicate;
    uint8_t parity_groups;
    double fps;
    uint32_t first_id;
    // Share of frames that must come out. A frame built on one given up waits for the
    // keyframe the viewer asks for, so heavy loss costs whole runs of frames.
    double min_delivered;
  } cases[] = {
      {"1% loss, parity", 0.01, 0, 0.001, 0, 4, 60, 1000, 1.0},
      {"1% loss, no parity", 0.01, 0, 0.001, 0, 0, 60, 1000, 0.7},
      {"10% loss, parity", 0.10, 0, 0.001, 0, 4, 60, 1000, 0.4},
      {"10% loss, 30 fps", 0.10, 0, 0.001, 0.05, 4, 30, 1000, 0.75},
      {"bursts", 0.0, 0.01, 0.001, 0, 4, 60, 1000, 0.9},
      {"everything, across the id wrap", 0.05, 0.005, 0.004, 0.1, 2, 60, 0xFFFFFFFFu - 100, 0.6},
  };
  for (const auto& c : cases) {
    for (uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      SessionOptions o;
      o.seed = seed;
      o.first_id = c.first_id;
      o.fps = c.fps;
      o.parity_groups = c.parity_groups;
      o.down = {c.loss, c.burst_enter, 0.3, 0.002, c.jitter, c.duplicate};
      o.up = {c.loss, 0, 0.3, 0.002, c.jitter, 0};
      o.answer_keyframe_requests = true;
      const auto r = test::run_session(stream(), o);
      check_output(o, r);
      const auto& a = r.assembler;
      EXPECT_GE(static_cast<double>(r.frames.size()), c.min_delivered * o.frames);
      // Every frame sent either came out or was given up (some are given up without counting).
      EXPECT_LE(a.frames_completed() + a.frames_dropped(), r.sent_ids.size());
      EXPECT_EQ(a.held_bytes(), 0u) << "the session ended with everything handed out or given up";
      if (c.loss > 0 && c.parity_groups > 0) {
        EXPECT_GT(a.fragments_rebuilt(), 0u);
      }
    }
  }
}

// One lost fragment without parity: asked for once, 12 ms after its frame went quiet
// behind a newer one, and the frame comes out complete.
TEST_F(StreamTest, AsksForALostFragmentOnceAndGetsIt) {
  SessionOptions o;
  o.frames = 10;
  o.fps = 30;
  o.drop_first = [](const proto::VideoFragment& f) { return f.frame_id == 1003 && f.index == 2 && !f.parity; };
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  ASSERT_EQ(r.nacks.size(), 1u);
  EXPECT_EQ(r.nacks[0].request, (client::NackRequest{1003, {2}}));
  // The frame is the older one once 1004 arrives: 12 ms after its last fragment, plus the 1 ms deadline slack.
  EXPECT_LT(r.last_arrival.at(1003), r.first_arrival.at(1004));
  EXPECT_NEAR(r.nacks[0].time, r.last_arrival.at(1003) + 0.013, 1e-6);
  EXPECT_EQ(r.frames.size(), 10u);
  EXPECT_EQ(r.assembler.frames_dropped(), 0u);
  EXPECT_EQ(r.assembler.fragments_requested(), 1u);
  EXPECT_EQ(r.assembler.fragments_lost(), 1u);  // it was retransmitted
  EXPECT_EQ(r.assembler.nack_factor(), 1.0);
}

// A whole frame lost: found missing when the next frame arrives, asked for 12 ms later.
TEST_F(StreamTest, AsksForAWholeLostFrame) {
  SessionOptions o;
  o.frames = 10;
  o.fps = 30;
  o.drop_first = [](const proto::VideoFragment& f) { return f.frame_id == 1003; };
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  ASSERT_EQ(r.nacks.size(), 1u);
  EXPECT_EQ(r.nacks[0].request, (client::NackRequest{1003, {}}));
  EXPECT_NEAR(r.nacks[0].time, r.first_arrival.at(1004) + 0.013, 1e-6);
  EXPECT_EQ(r.frames.size(), 10u);
  EXPECT_EQ(r.assembler.frames_dropped(), 0u);
  EXPECT_EQ(r.assembler.fragments_requested(), 1u);
}

// Frames given up, and why. A head that cannot be completed is waited for to
// its deadline even when newer frames complete: they are built on it, and
// giving it up early would lose them all the same. At the deadline it goes,
// and with it everything after it; the assembler wants a keyframe.
TEST_F(StreamTest, GivesUpAHeadAtItsDeadlineEvenWhenNewerFramesComplete) {
  SessionOptions o;
  o.frames = 10;
  o.fps = 30;
  o.retransmit = false;
  o.drop_first = [](const proto::VideoFragment& f) { return f.frame_id == 1003 && f.index == 2; };
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  EXPECT_EQ(ids_out(r), (std::vector<uint32_t>{1000, 1001, 1002}));
  ASSERT_FALSE(r.drops.empty());
  const double give_up = std::clamp(2.5 * r.assembler.rtt() + 0.03, 0.06, 0.35);
  EXPECT_GT(r.drops[0].first, r.last_arrival.at(1004)) << "not given up when 1004 completed";
  EXPECT_GT(r.drops[0].first, r.last_arrival.at(1003) + give_up);
  EXPECT_LE(r.drops[0].first, r.last_arrival.at(1003) + give_up + o.tick);
  EXPECT_TRUE(r.assembler.need_sync());
  EXPECT_GT(r.keyframe_wanted_ticks, 0u);
  EXPECT_GE(r.nacks.size(), 1u);
  for (const auto& n : r.nacks) EXPECT_EQ(n.request, (client::NackRequest{1003, {2}}));
}

// A keyframe that loses two fragments of one parity group cannot be rebuilt, and here
// its fragments are not sent again either. When the next frame completes the keyframe is
// given up; what follows is built on it, so nothing is handed out until a keyframe, which
// the viewer asks for. FFmpeg decodes what was handed out into exactly the pictures it
// decodes from the encoder's own stream: no broken picture ever reaches the screen.
TEST_F(StreamTest, ALostKeyframeWaitsForTheNextKeyframe) {
  auto reference = fixtures::ReferenceDecoder::open();
  ASSERT_TRUE(reference) << reference.error();
  std::vector<fixtures::Picture> originals;  // FFmpeg's pictures of the encoder's stream
  for (const auto& au : stream()) {
    auto picture = reference->decode(test::expected_annex_b(au));
    ASSERT_TRUE(picture) << picture.error();
    originals.push_back(std::move(*picture));
  }
  for (double fps : {30.0, 60.0}) {
    SCOPED_TRACE(::testing::Message() << fps << " fps");
    SessionOptions o;
    o.frames = 150;
    o.fps = fps;
    o.parity_groups = 3;
    o.retransmit = false;
    o.answer_keyframe_requests = true;
    ASSERT_TRUE(stream()[60].keyframe);
    o.drop_first = [](const proto::VideoFragment& f) {
      return f.frame_id == 1060 && !f.parity && (f.index == 0 || f.index == 3);  // both in group 0
    };
    const auto r = test::run_session(stream(), o);
    check_output(o, r);
    const auto after = std::find_if(r.frames.begin(), r.frames.end(), [](auto& f) { return f.payload.frame_id > 1059; });
    ASSERT_NE(after, r.frames.end());
    EXPECT_EQ(after - r.frames.begin(), 60) << "1000 to 1059 came out before the loss";
    EXPECT_TRUE(after->payload.keyframe) << "frame " << after->payload.frame_id << " came out first after the loss";
    EXPECT_GT(after->payload.frame_id, 1060u);
    ASSERT_FALSE(r.keyframe_requests.empty());
    EXPECT_LT(after->payload.frame_id, 1120u) << "the host's answer, not its next periodic keyframe";
    EXPECT_EQ(r.frames.back().payload.frame_id, 1149u) << "streaming again after the keyframe";

    auto decoder = fixtures::ReferenceDecoder::open();
    ASSERT_TRUE(decoder) << decoder.error();
    for (const auto& f : r.frames) {
      const auto frame = client::build_video_frame(f.payload, std::nullopt);
      ASSERT_EQ(frame.units.size(), 1u);
      proto::Bytes annex_b = frame.units[0].parameter_sets;
      annex_b.insert(annex_b.end(), frame.units[0].data.begin(), frame.units[0].data.end());
      auto picture = decoder->decode(annex_b);
      ASSERT_TRUE(picture) << "frame " << f.payload.frame_id << ": " << picture.error();
      ASSERT_TRUE(*picture == originals[r.unit_of.at(f.payload.frame_id)]) << "frame " << f.payload.frame_id;
    }
  }
}

TEST_F(StreamTest, GivesUpAStuckHeadAtItsDeadlineAndWantsAKeyframe) {
  SessionOptions o;
  o.frames = 5;  // 1004 is the last frame: nothing newer will complete
  o.fps = 30;
  o.retransmit = false;
  o.drop_first = [](const proto::VideoFragment& f) { return f.frame_id == 1004 && f.index == 1; };
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  EXPECT_EQ(ids_out(r), (std::vector<uint32_t>{1000, 1001, 1002, 1003}));
  ASSERT_EQ(r.drops.size(), 1u);
  // A non-sync head is given up 2.5 x rtt + 30 ms (at least 60 ms) after the last
  // fragment the host sent of it, at the next tick.
  const double give_up = std::clamp(2.5 * r.assembler.rtt() + 0.03, 0.06, 0.35);
  EXPECT_GT(r.drops[0].first, r.last_arrival.at(1004) + give_up);
  EXPECT_LE(r.drops[0].first, r.last_arrival.at(1004) + give_up + o.tick);
  EXPECT_TRUE(r.assembler.need_sync());
  EXPECT_GT(r.keyframe_wanted_ticks, 0u);
  EXPECT_EQ(r.assembler.next_id(), 1005u);
}

TEST_F(StreamTest, AKeyframeGetsTwoSeconds) {
  SessionOptions o;
  o.frames = 1;
  o.linger = 3.0;
  o.retransmit = false;
  o.drop_first = [](const proto::VideoFragment& f) { return f.index == 3; };
  const auto r = test::run_session(stream(), o);
  EXPECT_TRUE(r.frames.empty());
  ASSERT_EQ(r.drops.size(), 1u);
  EXPECT_GT(r.drops[0].first, r.last_arrival.at(1000) + 2.0);
  EXPECT_LE(r.drops[0].first, r.last_arrival.at(1000) + 2.0 + o.tick);
  // Every later frame needs it: asked for again and again within its 2 s, up to the bound.
  EXPECT_EQ(r.nacks.size(), client::AssemblerLimits::max_sync_requests);
}

// Parity repairs single losses without asking. When several frames in a row cannot be
// completed, the head is given up at its deadline and the assembler resynchronises:
// it refuses frames until one the decoder can start from arrives, here one that refers
// to the last keyframe handed out, without waiting for the next keyframe.
TEST_F(StreamTest, ParityRepairsAndReferenceFramesResynchronise) {
  SessionOptions o;
  o.frames = 120;
  o.parity_groups = 3;
  o.reference_every = 10;  // 1010, 1020, ... refer to keyframe 1000
  o.retransmit = false;
  o.drop_first = [](const proto::VideoFragment& f) {
    if (f.parity) return false;
    if (f.frame_id >= 1021 && f.frame_id <= 1028) return f.index == 0 || f.index == 3;  // beyond repair
    return f.index == (f.frame_id % 3);  // repairable
  };
  const auto r = test::run_session(stream(), o);
  check_output(o, r);
  std::vector<uint32_t> want;
  for (uint32_t id = 1000; id < 1120; ++id) {
    if (id < 1021 || id >= 1030) want.push_back(id);
  }
  EXPECT_EQ(ids_out(r), want);
  const auto resync = std::find_if(r.frames.begin(), r.frames.end(), [](auto& f) { return f.payload.frame_id == 1030; });
  ASSERT_NE(resync, r.frames.end());
  EXPECT_EQ(resync->payload.reference_id, 1000u);
  EXPECT_GT(r.keyframe_wanted_ticks, 0u);
  // Every frame but the eight beyond repair and 1029, refused while waiting for a sync frame.
  EXPECT_EQ(r.assembler.fragments_rebuilt(), 120u - 9u);
  EXPECT_TRUE(r.assembler.frames_dropped() > 0);
}

// A host that restarts its ids far ahead: only a keyframe is believed there, and the
// stream starts again from it; the same across the 32-bit wrap.
TEST_F(StreamTest, BigIdJumpsRestartAtAKeyframe) {
  const uint32_t jump_by = 5000;
  for (uint32_t first_id : {1000u, 0xFFFFFF00u}) {
    for (int jump_at : {60, 70}) {  // at a keyframe, and ten frames before one
      SCOPED_TRACE(::testing::Message() << "first id " << first_id << ", jump at frame " << jump_at);
      SessionOptions o;
      o.first_id = first_id;
      o.frames = 150;
      o.jump_at = jump_at;
      o.jump_by = jump_by;
      const auto r = test::run_session(stream(), o);
      check_output(o, r);
      std::vector<uint32_t> want;
      for (int i = 0; i < o.frames; ++i) {
        if (i < jump_at) want.push_back(o.first_id + static_cast<uint32_t>(i));
        if (i >= 120 || (jump_at == 60 && i >= 60)) want.push_back(o.first_id + static_cast<uint32_t>(i) + jump_by);
      }
      EXPECT_EQ(ids_out(r), want);
      EXPECT_EQ(r.assembler.frames_dropped(), 1u) << "a restart counts once";
    }
  }
}
