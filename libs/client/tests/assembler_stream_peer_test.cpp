// Frame assembly of a real HEVC stream (libx265, made at test time) sent over a
// simulated network with loss, bursts, reordering and duplication.
#include <gtest/gtest.h>

#include <set>

#include "support/hevc_stream.h"
#include "support/sim_network.h"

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

  // The access unit behind a frame id of a session.
  const test::AccessUnit& unit_of(const SessionOptions& o, uint32_t id) const {
    return stream()[static_cast<std::size_t>(id - o.first_id) % stream().size()];
  }

  // What must hold for every session: frames leave in id order, bit-exact, and
  // whenever the assembler was resynchronising the first frame out is one the
  // decoder can start from.
  void check_output(const SessionOptions& o, const SessionResult& r) const {
    std::optional<uint32_t> prev;
    std::optional<uint32_t> last_key;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
      const auto& f = r.frames[i];
      const uint32_t id = f.payload.frame_id;
      SCOPED_TRACE(::testing::Message() << "frame " << id << " out at " << f.time);
      ASSERT_GE(diff(id, o.first_id), 0);
      ASSERT_LT(diff(id, o.first_id), o.frames);
      if (prev) {
        ASSERT_GT(diff(id, *prev), 0) << "out of order after " << *prev;
      }
      const auto& au = unit_of(o, id);
      EXPECT_EQ(f.payload.keyframe, au.keyframe);
      const auto* body = single(f.payload);
      ASSERT_NE(body, nullptr);
      EXPECT_TRUE(body->nal_list == au.parameter_sets) << "parameter sets differ";
      EXPECT_TRUE(body->data == test::length_prefixed(au.nal_units)) << "slice data differs";
      const bool sync = f.payload.keyframe || (f.payload.reference_id && last_key && *f.payload.reference_id == *last_key);
      if (!prev) {
        EXPECT_TRUE(sync) << "the first frame out must be a sync frame";
      }
      if (f.need_sync_before && (i == 0 || r.frames[i - 1].time != f.time || !r.frames[i - 1].need_sync_before)) {
        EXPECT_TRUE(sync) << "resynchronised on a frame the decoder cannot start from";
      }
      if (f.payload.keyframe) last_key = id;
      prev = id;
    }
    const auto& a = r.assembler;
    EXPECT_EQ(r.undecodable, 0u);
    EXPECT_EQ(a.frames_completed(), r.frames.size());
    EXPECT_LE(r.max_pending, client::AssemblerLimits::max_pending_frames);
    EXPECT_LE(r.max_missing, client::AssemblerLimits::max_missing_frames);
    EXPECT_LE(r.max_held_bytes, client::AssemblerLimits::max_held_bytes);
    for (const auto& n : r.nacks) EXPECT_LE(n.request.indices.size(), client::AssemblerLimits::max_nack_indices);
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
