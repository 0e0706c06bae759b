// A real HEVC stream (libx265, made at test time) from the Selka test host to
// a `Connection` over a lossy simulated link: every frame that comes out is
// byte for byte the access unit the encoder made, in order, starting at a
// keyframe, with the host answering requests and keyframe requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/connection_link.h"
#include "support/hevc_stream.h"
#include "vt/client/connection.h"
#include "vt/stream_fixtures/hevc_encoder.h"
#include "vt/stream_fixtures/opus_tone.h"
#include "vt/stream_fixtures/picture.h"

namespace vt::client {
namespace {

using test::AccessUnit;

// Plays the stream in a loop; a wanted keyframe skips ahead to the next one.
struct StreamPlayer {
  explicit StreamPlayer(const std::vector<AccessUnit>& s) : stream(s) {}
  selka_host::EncodedFrame next(bool keyframe_wanted) {
    if (keyframe_wanted) {
      while (!stream[position % stream.size()].keyframe) ++position;
    }
    std::size_t index = position++ % stream.size();
    played.push_back(index);
    return {test::single_payload(stream[index]), stream[index].keyframe, false};
  }
  const std::vector<AccessUnit>& stream;
  std::size_t position = 0;
  std::vector<std::size_t> played;  // access unit of each frame sent, in frame-id order
};

void expect_stream_intact(const test::ConnectionLink& link, const StreamPlayer& player, uint32_t first_id) {
  auto frames = link.events_of<SessionEvent::VideoFrame>();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0]->frame.keyframe);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const VideoFrame& f = frames[i]->frame;
    if (i > 0) {
      EXPECT_TRUE(id_newer(f.frame_id, frames[i - 1]->frame.frame_id));
      // After a gap the decoder must be able to start again.
      EXPECT_TRUE(f.frame_id == frames[i - 1]->frame.frame_id + 1 || f.keyframe) << "frame " << f.frame_id;
    }
    std::size_t k = f.frame_id - first_id;
    ASSERT_LT(k, player.played.size());
    const AccessUnit& au = player.stream[player.played[k]];
    ASSERT_EQ(f.units.size(), 1u);
    proto::Bytes annex_b = f.units[0].parameter_sets;
    annex_b.insert(annex_b.end(), f.units[0].data.begin(), f.units[0].data.end());
    ASSERT_EQ(annex_b, test::expected_annex_b(au)) << "frame " << f.frame_id;
    EXPECT_EQ(f.keyframe, au.keyframe);
    if (au.keyframe) {
      ASSERT_TRUE(f.size);
      EXPECT_EQ(f.size->width, 640u);
      EXPECT_EQ(f.size->height, 360u);
    }
  }
}

TEST(ConnectionRealStream, EveryFrameThatComesOutIsTheEncodersOwnUnderLoss) {
  const auto& stream = test::shared_stream();
  ASSERT_FALSE(stream.empty());
  StreamPlayer player(stream);
  test::LinkSetup s;
  s.seed = 11;
  s.down = {.loss = 0.02, .burst_enter = 0.002, .burst_leave = 0.3, .delay = 0.012, .jitter = 0.003};
  s.up = {.loss = 0.02, .delay = 0.012};
  s.stream.parity_groups = 3;
  s.stream.fragment_size = 1100;
  s.stream.first_frame_id = 0xFFFFFF00u;  // the frame ids wrap during the run
  s.stream.ack_every = 5;
  s.fps = 60;
  test::ConnectionLink link(s, [&](bool k) { return player.next(k); });
  link.run_for(5.0);
  link.setup.fps = 0;
  link.run_for(1.0);

  expect_stream_intact(link, player, s.stream.first_frame_id);
  auto frames = link.events_of<SessionEvent::VideoFrame>();
  EXPECT_GE(frames.size() * 100, link.stream->frames_sent() * 90u);
  EXPECT_GT(link.conn->assembler().fragments_rebuilt(), 0u);
  EXPECT_GT(link.stream->fragments_resent(), 0u);
  // Presented frames that asked for it were acknowledged.
  for (const auto* f : frames)
    link.conn->frame_presented(f->frame.frame_id);
  link.act([](Connection&, base::SessionTime) {});
  link.run_for(0.1);
  EXPECT_FALSE(link.stream->frame_acks().empty());
  EXPECT_FALSE(link.busy_loop);
}

TEST(ConnectionRealStream, AStartLostWholeIsRecoveredByAKeyframeRequest) {
  const auto& stream = test::shared_stream();
  ASSERT_FALSE(stream.empty());
  StreamPlayer player(stream);
  test::LinkSetup s;
  s.stream.history = 0;  // nothing can be sent again
  s.stream.first_frame_id = 1;
  test::ConnectionLink link(s, [&](bool k) { return player.next(k); });
  // The first five frames, keyframe included, are lost.
  link.drop = [](const proto::VideoFragment& f) { return f.frame_id <= 5; };
  link.setup.fps = 60;
  link.run_for(2.0);

  const auto& reports = link.stream->reports();
  ASSERT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.keyframe_request; }));
  expect_stream_intact(link, player, 1);
  // The stream started at the first keyframe that got through (the host may have answered an
  // early request inside the lost range).
  const auto& keyframes = link.stream->keyframes_sent();
  auto first_through = std::find_if(keyframes.begin(), keyframes.end(), [](uint32_t id) { return id > 5; });
  ASSERT_NE(first_through, keyframes.end());
  EXPECT_EQ(link.events_of<SessionEvent::VideoFrame>()[0]->frame.frame_id, *first_through);
}

// A live encoder that makes a keyframe only at the start and when asked: after
// a loss the stream can only go on through the client's keyframe request.
TEST(ConnectionRealStream, ALiveEncoderAnswersTheKeyframeRequestAfterALoss) {
  fixtures::EncoderOptions eo;
  eo.width = 160;
  eo.height = 96;
  eo.fps = 30;
  eo.keyframe_interval = 0;
  auto encoder = fixtures::HevcEncoder::open(eo);
  ASSERT_TRUE(encoder) << encoder.error();
  std::vector<fixtures::AccessUnit> sent;
  uint64_t picture = 0;
  test::LinkSetup s;
  s.stream.width = 160;
  s.stream.height = 96;
  s.stream.history = 0;  // no retransmissions: only a new keyframe helps
  test::ConnectionLink link(s, [&](bool keyframe_wanted) {
    auto au = encoder->encode(fixtures::moving_picture(160, 96, fixtures::Chroma::Yuv420, picture++), keyframe_wanted);
    if (!au) {
      ADD_FAILURE() << au.error();
      return selka_host::EncodedFrame{};
    }
    sent.push_back(*au);
    return selka_host::EncodedFrame{au->single_payload(), au->keyframe, false};
  });
  // The first keyframe is lost whole, and nothing can be sent again: every
  // later frame refers back to it.
  link.drop = [](const proto::VideoFragment& f) { return f.frame_id == 1; };
  link.setup.fps = 30;
  link.run_for(3.0);
  link.setup.fps = 0;
  link.run_for(0.2);

  auto frames = link.events_of<SessionEvent::VideoFrame>();
  ASSERT_FALSE(frames.empty());
  for (const auto* f : frames) {
    const VideoFrame& v = f->frame;
    ASSERT_LE(v.frame_id, sent.size());
    proto::Bytes annex_b = v.units[0].parameter_sets;
    annex_b.insert(annex_b.end(), v.units[0].data.begin(), v.units[0].data.end());
    ASSERT_EQ(annex_b, sent[v.frame_id - 1].annex_b()) << "frame " << v.frame_id;
  }
  // The stream starts at the keyframe that the request brought, within a few frames, and goes on.
  const auto& keyframes = link.stream->keyframes_sent();
  ASSERT_EQ(keyframes.size(), 2u);
  EXPECT_EQ(keyframes[0], 1u);
  EXPECT_TRUE(frames[0]->frame.keyframe);
  EXPECT_EQ(frames[0]->frame.frame_id, keyframes[1]);
  EXPECT_LE(keyframes[1], 8u);
  EXPECT_EQ(frames.back()->frame.frame_id, link.stream->frames_sent());
  EXPECT_EQ(frames.size(), link.stream->frames_sent() - keyframes[1] + 1);
  const auto& reports = link.stream->reports();
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.keyframe_request; }));
}

// Real Opus packets every 20 ms over a lossy link, sequence numbers wrapping:
// each one that arrives is passed on whole, in order, for the owner to decode.
TEST(ConnectionRealStream, OpusPacketsArePassedOnAsTheyCame) {
  fixtures::ToneOptions to;
  to.first_sequence = 0xFFFFFFF0u;
  auto tone = fixtures::OpusToneSource::open(to);
  ASSERT_TRUE(tone) << tone.error();
  test::LinkSetup s;
  s.seed = 3;
  s.down = {.loss = 0.05, .delay = 0.01};
  test::ConnectionLink link(s, test::synthetic_frames());
  std::vector<proto::OpusPacket> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(tone->next());
    link.host_send(link.stream->message(sent.back()));
    link.run_for(0.02);
  }
  link.run_for(0.1);
  auto got = link.events_of<SessionEvent::AudioPacket>();
  EXPECT_GE(got.size(), 85u);
  EXPECT_LT(got.size(), 100u);
  std::size_t k = 0;
  for (const auto* p : got) {
    while (k < sent.size() && sent[k].sequence != p->sequence) ++k;
    ASSERT_LT(k, sent.size()) << "unknown or out-of-order packet " << p->sequence;
    EXPECT_EQ(p->data, sent[k].data);
  }
}

}  // namespace
}  // namespace vt::client
