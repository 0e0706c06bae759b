// An established `Connection` against the Selka test host on a simulated
// clock: the stream under loss, reports and keyframe requests, input until
// acknowledged, silence, statistics, settings and the host's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/connection_link.h"
#include "vt/base/files.h"
#include "vt/client/connection.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using test::ConnectionLink;
using test::LinkSetup;

constexpr std::size_t kStalled = 23;
constexpr std::size_t kClosed = 26;

std::vector<uint8_t> types_from(const selka_host::HostStream& s, std::size_t from) {
  const auto& all = s.received_types();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::vector<uint32_t> frame_ids(const ConnectionLink& link) {
  std::vector<uint32_t> ids;
  for (const auto* f : link.events_of<SessionEvent::VideoFrame>()) ids.push_back(f->frame.frame_id);
  return ids;
}

TEST(ConnectionStream, SetupIsRepeatedUntilTheFirstFrameThenFramesFlowInOrder) {
  LinkSetup s;
  s.audio = true;
  s.privacy_mode = true;
  ConnectionLink link(s, test::synthetic_frames());
  // At establishment: StreamSetup, EnableAudio, EnablePrivacy, in that order.
  auto first = types_from(*link.stream, 0);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ((std::vector<uint8_t>(first.begin(), first.begin() + 3)), (std::vector<uint8_t>{2, 14, 16}));
  ASSERT_EQ(link.events_of<SessionEvent::StreamStarted>().size(), 1u);
  EXPECT_EQ(*link.events_of<SessionEvent::StreamStarted>()[0],
            (SessionEvent::StreamStarted{640, 360, 0, 8000, proto::FormatOption::Format420}));

  // No frames yet: the setup goes out again on every tick, each with its audio and privacy messages.
  int setups = link.stream->setups();
  link.run_for(0.5);
  EXPECT_GE(link.stream->setups() - setups, 4);
  EXPECT_EQ(link.stream->configs_sent(), 1);  // the same preferences: the host keeps its stream

  link.setup.fps = 60;
  link.run_for(1.0);
  int setups_streaming = link.stream->setups();
  link.run_for(1.0);
  EXPECT_EQ(link.stream->setups(), setups_streaming);  // a frame came out: no more setups
  auto ids = frame_ids(link);
  ASSERT_GT(ids.size(), 100u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EXPECT_TRUE(link.events_of<SessionEvent::VideoFrame>()[0]->frame.keyframe);
  EXPECT_TRUE(link.events_of<SessionEvent::FramesDropped>().empty());
  EXPECT_FALSE(link.busy_loop);
}

TEST(ConnectionStream, EveryFrameArrivesUnderLossThroughParityAndRequests) {
  LinkSetup s;
  s.seed = 7;
  s.down = {.loss = 0.03, .delay = 0.01, .jitter = 0.004};
  s.up = {.loss = 0.03, .delay = 0.01};
  s.stream.parity_groups = 2;
  s.stream.fragment_size = 600;
  s.fps = 60;
  ConnectionLink link(s, test::synthetic_frames(4000));
  link.run_for(4.0);
  link.setup.fps = 0;
  link.run_for(1.0);

  auto ids = frame_ids(link);
  ASSERT_FALSE(ids.empty());
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(id_newer(ids[i], ids[i - 1]));
  // Loss is light enough that requests and parity bring back most frames (a frame built on
  // one given up waits for a keyframe); what was given up was reported.
  const auto& a = link.conn->assembler();
  EXPECT_GE(ids.size() * 100, link.stream->frames_sent() * 90u);
  uint32_t reported = 0;
  for (const auto* d : link.events_of<SessionEvent::FramesDropped>()) reported += d->count;
  EXPECT_EQ(reported, a.frames_dropped());
  // Frames refused while waiting for a keyframe never entered the assembler and are not counted.
  EXPECT_LE(ids.size() + a.frames_dropped(), link.stream->frames_sent());
  EXPECT_GT(a.fragments_rebuilt(), 0u);
  EXPECT_GT(a.fragments_requested(), 0u);
  EXPECT_GT(link.stream->fragments_resent(), 0u);
  EXPECT_FALSE(link.client_messages<proto::Nack>().empty());
  // Reports went out on every tick and the host echoed them: a round trip near 20 ms.
  ASSERT_TRUE(link.conn->rtt_ns());
  EXPECT_NEAR(static_cast<double>(*link.conn->rtt_ns()) / 1e6, 20.0, 12.0);
  EXPECT_GE(link.stream->reports().size(), 40u);
  EXPECT_FALSE(link.busy_loop);
}

TEST(ConnectionStream, ALostStartIsAnsweredWithAKeyframeRequest) {
  LinkSetup s;
  s.stream.first_frame_id = 500;
  s.stream.history = 0;  // the first keyframe never arrives, not even on request
  ConnectionLink link(s, test::synthetic_frames(3000, 1000));
  link.drop = [](const proto::VideoFragment& f) { return f.frame_id == 500; };
  link.setup.fps = 30;
  link.run_for(1.5);

  // The client asked for a keyframe; the host sent one; the stream started from it.
  auto reports = link.stream->reports();
  ASSERT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.keyframe_request; }));
  ASSERT_GE(link.stream->keyframes_sent().size(), 2u);
  auto frames = link.events_of<SessionEvent::VideoFrame>();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0]->frame.keyframe);
  EXPECT_EQ(frames[0]->frame.frame_id, link.stream->keyframes_sent()[1]);
  // Before the round trip was known the reports carried no rtt; later ones do, with "no keyframe yet" cleared.
  EXPECT_FALSE(reports.front().rtt_ms);
  EXPECT_TRUE(reports.back().rtt_ms);
  EXPECT_FALSE(reports.back().no_keyframe_yet);
  EXPECT_FALSE(reports.back().keyframe_request);
  // The frames given up before the keyframe were reported.
  auto dropped = link.events_of<SessionEvent::FramesDropped>();
  uint32_t total = 0;
  for (const auto* d : dropped) total += d->count;
  EXPECT_EQ(total, link.conn->assembler().frames_dropped());
}

// Once a keyframe has answered a request, the next loss is a new one: its
// request leaves at once, not after the calm interval that spaces repeats of
// a request the host has already heard (which would freeze the picture for
// half a second on every loss that comes soon after another).
TEST(ConnectionStream, EachNewLossAsksForAKeyframeAtOnce) {
  LinkSetup s;
  s.stream.history = 0;  // nothing is sent again: every lost frame costs a keyframe
  s.fps = 60;
  ConnectionLink link(s, test::synthetic_frames(3000, 100000));  // keyframes only when asked for
  link.run_for(1.0);
  ASSERT_FALSE(link.events_of<SessionEvent::VideoFrame>().empty());
  const uint32_t next = link.stream->frames_sent() + link.setup.stream.first_frame_id;
  // Two frames lost whole, 200 ms apart (12 frames at 60 per second).
  const uint32_t lost[] = {next + 3, next + 15};
  const double from = link.now;
  link.drop = [&](const proto::VideoFragment& f) { return f.frame_id == lost[0] || f.frame_id == lost[1]; };
  link.run_for(1.5);

  std::vector<double> asked;
  for (const auto& r : link.stream->reports()) {
    const double t = static_cast<double>(r.client_time_ns) / 1e9;
    if (r.keyframe_request && t > from) asked.push_back(t);
  }
  ASSERT_GE(asked.size(), 2u);
  EXPECT_LT(asked[1] - asked[0], 0.35) << "the second loss waited for the calm interval";
  // The picture never stood still for long: every loss cost the user one round trip and a keyframe.
  double frozen = 0;
  const auto times = link.event_times_of(5);  // VideoFrame
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] > from) frozen = std::max(frozen, times[i] - times[i - 1]);
  }
  EXPECT_LT(frozen, 0.3);
  auto ids = frame_ids(link);
  for (uint32_t l : lost) EXPECT_EQ(std::count(ids.begin(), ids.end(), l), 0);
}

TEST(ConnectionReports, FirstReportFieldsAndTheKeyframeRequestRhythm) {
  LinkSetup s;
  s.stream.answer_reports = false;  // no round trip: 0.4 s is assumed
  ConnectionLink link(s, test::synthetic_frames());
  link.run_for(1.0);
  const auto& reports = link.stream->reports();
  ASSERT_GE(reports.size(), 8u);
  const auto& r = reports.front();
  EXPECT_EQ(r.jitter_ms, std::optional<uint16_t>(0));
  EXPECT_EQ(r.bytes_received, std::optional<uint64_t>(0));
  EXPECT_FALSE(r.rtt_ms);
  EXPECT_EQ(r.reserved, 0u);
  // Without a frame the stream needs a keyframe: asked at once, then again
  // after max(1.5 x 0.4 + 0.02, 0.05) = 0.62 s while the host does not echo.
  std::vector<std::size_t> asking;
  for (std::size_t i = 0; i < reports.size(); ++i)
    if (reports[i].keyframe_request) asking.push_back(i);
  ASSERT_EQ(asking.size(), 2u);
  EXPECT_EQ(asking[0], 0u);
  double gap = static_cast<double>(reports[asking[1]].client_time_ns - reports[asking[0]].client_time_ns) / 1e9;
  EXPECT_NEAR(gap, 0.7, 0.001);  // the first tick at or after 0.62 s

  // SendReportNow: a report at once, with the keyframe request whatever the interval.
  std::size_t before = reports.size();
  link.act([](Connection& c, base::SessionTime now) { c.send_report_now(now); });
  link.run_for(0.02);
  ASSERT_EQ(link.stream->reports().size(), before + 1);
  EXPECT_TRUE(link.stream->reports().back().keyframe_request);
}

TEST(ConnectionInput, BatchesAreResentUntilTheHostAcknowledgesThem) {
  LinkSetup s;
  s.stream.apply_input = false;
  ConnectionLink link(s, test::synthetic_frames());
  link.act([](Connection& c, base::SessionTime now) {
    c.queue_input(1, proto::WireInputEvent::Key{0x61, true}, now);
    c.queue_input(2, proto::WireInputEvent::Key{0x61, false}, now);
    c.queue_input(3, proto::WireInputEvent::Pointer{10, 20, 1}, now);
  });
  link.run_for(0.55);
  auto batches = link.client_messages<proto::InputBatch>();
  // One batch per input, then the whole ring on every tick.
  ASSERT_GE(batches.size(), 3u + 5u);
  for (std::size_t i = 3; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i]->first_id, 1u);
    EXPECT_EQ(batches[i]->events.size(), 3u);
  }
  EXPECT_EQ(link.conn->input_ring().size(), 3u);

  // The host starts applying: each event once, in order; its report empties the ring; the batches stop.
  link.stream->options().apply_input = true;
  link.run_for(0.3);
  EXPECT_TRUE(link.conn->input_ring().empty());
  const auto& applied = link.stream->applied_input();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].first, 1u);
  EXPECT_EQ(applied[2].second, (proto::WireInputEvent::Pointer{10, 20, 1}));
  std::size_t sent = link.client_messages<proto::InputBatch>().size();
  link.run_for(0.5);
  EXPECT_EQ(link.client_messages<proto::InputBatch>().size(), sent);
}

TEST(ConnectionInput, InputKeepsFlowingAcrossTheIdWrap) {
  ConnectionLink link({}, test::synthetic_frames());
  uint32_t id = 0xFFFFFFF0u;
  for (int round = 0; round < 6; ++round) {
    link.act([&](Connection& c, base::SessionTime now) {
      for (int i = 0; i < 20; ++i) c.queue_input(id++, proto::WireInputEvent::Key{0x41u + i, true}, now);
    });
    link.run_for(0.35);
  }
  // Every event reached the host once, across the wrap, and nothing waits.
  const auto& applied = link.stream->applied_input();
  ASSERT_EQ(applied.size(), 120u);
  for (std::size_t i = 0; i < applied.size(); ++i) EXPECT_EQ(applied[i].first, 0xFFFFFFF0u + static_cast<uint32_t>(i));
  EXPECT_TRUE(link.conn->input_ring().empty());
}

TEST(ConnectionInput, AClipboardMarkerHoldsLaterInputUntilItIsFilled) {
  ConnectionLink link({}, test::synthetic_frames());
  link.act([](Connection& c, base::SessionTime now) {
    c.queue_clipboard_marker(1, now);
    c.queue_input(2, proto::WireInputEvent::Key{0x76, true}, now);
  });
  link.run_for(0.5);
  EXPECT_TRUE(link.client_messages<proto::InputBatch>().empty());
  link.act([](Connection& c, base::SessionTime now) { c.paste_clipboard(std::string("pasted"), 1, now); });
  link.run_for(0.3);
  auto batches = link.client_messages<proto::InputBatch>();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0]->first_id, 1u);
  ASSERT_EQ(batches[0]->events.size(), 2u);
  auto marker = batches[0]->events[0].clipboard_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->content, proto::kMarkerText);
  ASSERT_EQ(link.client_messages<proto::ClipboardChunk>().size(), 1u);
  EXPECT_EQ(marker->reference, link.client_messages<proto::ClipboardChunk>()[0]->sequence);
  EXPECT_EQ(link.stream->clipboard_received(), (std::vector<std::string>{"pasted"}));

  // A marker whose content never comes goes out unfilled after 5 s; its late content is dropped.
  link.act([](Connection& c, base::SessionTime now) {
    c.queue_clipboard_marker(3, now);
    c.queue_input(4, proto::WireInputEvent::Key{0x77, true}, now);
  });
  link.run_for(4.9);
  EXPECT_EQ(link.stream->applied_input().size(), 2u);
  link.run_for(0.3);
  ASSERT_EQ(link.stream->applied_input().size(), 4u);
  EXPECT_EQ(link.stream->applied_input()[2].second, (proto::WireInputEvent::ClipboardMarker{0, 0}));
  link.act([](Connection& c, base::SessionTime now) { c.paste_clipboard(std::string("late"), 3, now); });
  link.run_for(0.2);
  EXPECT_EQ(link.client_messages<proto::ClipboardChunk>().size(), 1u);
}

TEST(ConnectionSilence, StalledAfter1200MsAndClosedAfterExactlyMoreThan15s) {
  ConnectionLink link({}, test::synthetic_frames());
  link.host_silent = true;
  auto seconds = [](base::SessionTime t) { return static_cast<double>(t.count()) / 1e9; };
  double last_heard = seconds(link.conn->last_receive());
  link.run_until(last_heard + 1.2);
  EXPECT_TRUE(link.event_times_of(kStalled).empty());
  link.run_for(0.15);
  auto stalled = link.event_times_of(kStalled);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_GT(stalled[0] - last_heard, 1.2);
  EXPECT_LE(stalled[0] - last_heard, 1.3 + 1e-9);
  // Raised once per silence; a datagram clears it and a new silence raises it again.
  link.run_for(2.0);
  EXPECT_EQ(link.event_times_of(kStalled).size(), 1u);
  link.host_silent = false;
  link.host_send(link.stream->message(proto::ClipboardAck{}));
  link.host_silent = true;
  link.run_for(0.05);
  last_heard = seconds(link.conn->last_receive());
  link.run_until(last_heard + 14.9);
  EXPECT_EQ(link.event_times_of(kStalled).size(), 2u);
  EXPECT_TRUE(link.event_times_of(kClosed).empty());
  link.run_for(0.5);
  auto closed = link.event_times_of(kClosed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_GT(closed[0] - last_heard, 15.0);
  EXPECT_LE(closed[0] - last_heard, 15.1 + 1e-6);
  EXPECT_EQ(link.events.back().get_if<SessionEvent::Closed>()->error, SessionError(SessionError::NotResponding));
  EXPECT_FALSE(link.conn->next_deadline());
}

// Ticks driven by hand at exact instants.
struct HandDriven {
  HandDriven() : link([] {
    LinkSetup s;
    s.down = {.delay = 0};
    s.up = {.delay = 0};
    return s;
  }(), test::synthetic_frames()) {}
  void tick_at(base::SessionTime t) {
    link.jump_to(static_cast<double>(t.count()) / 1e9);
    link.act([](Connection& c, base::SessionTime now) { c.tick(now); });
  }
  ConnectionLink link;
};

TEST(ConnectionSilence, ExactlyFifteenSecondsStillPassesAndHeldUpTicksAreNoSilence) {
  HandDriven d;
  d.link.host_silent = true;
  base::SessionTime heard = d.link.conn->last_receive();
  base::SessionTime t = heard;
  // Ticks every 100 ms, exactly: at 15.000 s of silence the connection lives on.
  for (int i = 1; i <= 150; ++i) d.tick_at(t = heard + i * 100ms);
  EXPECT_TRUE(d.link.event_times_of(kClosed).empty());
  d.tick_at(heard + 15s + 1ms);  // not a tick yet: the next one is due at 15.1 s
  EXPECT_TRUE(d.link.event_times_of(kClosed).empty());
  d.tick_at(heard + 15100ms);
  ASSERT_EQ(d.link.event_times_of(kClosed).size(), 1u);

  HandDriven held;
  held.link.host_silent = true;
  heard = held.link.conn->last_receive();
  held.tick_at(heard + 200ms);
  // The thread was held up for 2.5 s: the gap does not count as silence.
  held.tick_at(heard + 2700ms);
  EXPECT_TRUE(held.link.event_times_of(kStalled).empty());
  EXPECT_EQ(held.link.conn->last_receive(), heard + 2700ms);
}

TEST(ConnectionSilence, NoAnswerToHelloEndsAfterFiveSeconds) {
  LinkSetup s;
  s.establish = false;
  ConnectionLink link(s, test::synthetic_frames());
  link.host_silent = true;
  link.run_for(5.0);
  EXPECT_TRUE(link.event_times_of(kClosed).empty());
  // Hello goes out again every 300 ms (on the first tick after), not more often.
  std::size_t hellos = static_cast<std::size_t>(link.host->hellos());
  EXPECT_GE(hellos, 12u);
  EXPECT_LE(hellos, 14u);
  link.run_for(0.2);
  auto closed = link.event_times_of(kClosed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NEAR(closed[0] - s.start, 5.1, 1e-6);
  EXPECT_TRUE(link.events_of<SessionEvent::Stalled>().empty());  // stalls only once established
}

// Within one tick the connection's own messages leave in a fixed order:
// requests, the report, the repeated setup, input, clipboard resends, the
// front-window request.
TEST(ConnectionTick, MessagesOfOneTickLeaveInTheirOrder) {
  LinkSetup s;
  s.up = {.delay = 0.001};
  s.down = {.delay = 0.001};
  s.audio = true;
  ConnectionLink link(s, test::synthetic_frames(3000));
  // A first frame with a fragment missing: requests go out, and no frame has come out yet.
  link.drop = [](const proto::VideoFragment& f) { return !f.parity && f.index == 1; };
  link.send_frame();
  link.run_for(0.005);
  link.host_silent = true;  // nothing is acknowledged from now on
  link.act([](Connection& c, base::SessionTime now) {
    c.queue_input(1, proto::WireInputEvent::Key{0x61, true}, now);
    c.send_clipboard_text("copied", now);
    c.set_front_window_tracking(true, now);
  });
  auto rank = [](std::size_t type) {
    switch (type) {
      case 24: return 0;  // Nack
      case 4: return 1;   // ReceiverReport
      case 2: return 2;   // StreamSetup
      case 14: return 3;  // EnableAudio
      case 7: return 4;   // InputBatch
      case 9: return 5;   // ClipboardChunk
      case 27: return 6;  // TrackFrontWindow
      default: return -1;
    }
  };
  std::set<std::size_t> seen;
  std::size_t most_in_one_tick = 0;
  double end = link.now + 1.35;
  for (int i = 0; link.now < end; ++i) {
    link.jump_to(static_cast<double>(link.conn->next_deadline()->count()) / 1e9);
    link.conn->tick(link.session_now());
    std::size_t from = link.host->messages().size();
    for (const auto& d : link.conn->take_datagrams()) (void)link.host->receive(d);
    int last = -1;
    std::set<std::size_t> kinds;
    for (std::size_t k = from; k < link.host->messages().size(); ++k) {
      std::size_t type = link.host->messages()[k].index() + 1;
      int r = rank(type);
      ASSERT_GE(r, 0) << "unexpected message type " << type;
      EXPECT_GE(r, last) << "type " << type << " out of order in tick " << i;
      last = r;
      kinds.insert(type);
      seen.insert(type);
    }
    most_in_one_tick = std::max(most_in_one_tick, kinds.size());
    (void)link.conn->take_events();
  }
  EXPECT_EQ(seen, (std::set<std::size_t>{24, 4, 2, 14, 7, 9, 27}));
  EXPECT_GE(most_in_one_tick, 5u);
}

TEST(ConnectionProbe, PingsUntilProvenAndNothingElse) {
  LinkSetup s;
  s.establish = false;
  s.probe = true;
  ConnectionLink link(s, test::synthetic_frames());
  link.stream->options().answer_reports = false;
  link.run_for(0.05);
  ASSERT_EQ(link.conn->state(), ConnectionState::Established);
  // The host stays quiet: a Ping on every tick, nothing else.
  link.host_silent = true;
  link.run_for(0.5);
  auto pings = link.client_messages<proto::Ping>().size();
  EXPECT_GE(pings, 5u);
  EXPECT_EQ(link.stream->received_types(), std::vector<uint8_t>(link.stream->received_types().size(), 25));
  link.host_silent = false;
  link.host_send(link.stream->message(proto::ClipboardAck{}));
  link.run_for(1.5);
  EXPECT_TRUE(link.events_of<SessionEvent::ProbeReady>().size() == 1u);
  EXPECT_LE(link.client_messages<proto::Ping>().size(), pings + 1);
  EXPECT_TRUE(link.client_messages<proto::ReceiverReport>().empty());
  EXPECT_TRUE(link.events_of<SessionEvent::Stats>().empty());
}

TEST(ConnectionStats, ValuesOfTheFirstSecond) {
  LinkSetup s;
  s.down = {.delay = 0.015};
  s.up = {.delay = 0.015};
  s.stream.clock_offset_ns = 3'000'000'000;  // the host clock runs 3 s ahead
  s.stream.kbps = 12345;
  s.fps = 50;
  ConnectionLink link(s, test::synthetic_frames(2000));
  link.run_for(3.05);
  auto stats = link.events_of<SessionEvent::Stats>();
  ASSERT_GE(stats.size(), 2u);
  // The first statistics come a second after the connection was made.
  EXPECT_NEAR(link.event_times_of(22)[0] - s.start, 1.0, 0.1 + 1e-9);
  const auto& st = *stats.back();
  ASSERT_TRUE(st.rtt_ms);
  EXPECT_NEAR(*st.rtt_ms, 30.0, 0.01);
  ASSERT_TRUE(link.conn->clock_offset_ns());
  EXPECT_NEAR(static_cast<double>(*link.conn->clock_offset_ns()), 3e9, 1e3);
  // Frames are stamped on the host clock when sent and arrive 15 ms later.
  ASSERT_TRUE(st.latency_ms);
  EXPECT_NEAR(*st.latency_ms, 15.0, 0.01);
  EXPECT_NEAR(st.fps, 50.0, 2.5);
  // Each frame: 2006 payload bytes in 3 fragments of up to 1000 bytes, 22 bytes counted for each.
  double frame_bytes = 2000 + 4 + 1 + 3 * 22;  // data, its length, the empty NAL list, headers
  EXPECT_NEAR(st.mbps, st.fps * frame_bytes * 8 / 1e6, 0.02);
  EXPECT_EQ(st.host_kbps, 12345u);
  EXPECT_EQ(st.frames_dropped, 0u);
  EXPECT_EQ(st.fragments_rebuilt, 0u);
  // Every frame shows its own latency; reports carry the jitter (none on this steady link).
  auto frames = link.events_of<SessionEvent::VideoFrame>();
  EXPECT_NEAR(*frames.back()->frame.latency_ms, 15.0, 0.01);
  // The arrival time travels with the frame.
  auto frame_times = link.event_times_of(5);
  EXPECT_EQ(frames.back()->frame.received_at, test::at(frame_times.back()));
  EXPECT_EQ(link.stream->reports().back().jitter_ms, std::optional<uint16_t>(0));
  EXPECT_EQ(link.stream->reports().back().rtt_ms, std::optional<uint16_t>(30));
  // The host state came with the first report, once; a change is reported again.
  EXPECT_EQ(link.events_of<SessionEvent::HostState>().size(), 1u);
  link.stream->options().host_state = 0;
  link.run_for(0.3);
  auto states = link.events_of<SessionEvent::HostState>();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]->state, 0);
}

TEST(ConnectionFrames, AcknowledgementsFollowPresentationAndRestartsAreSpaced) {
  LinkSetup s;
  s.stream.ack_every = 1;
  s.fps = 30;
  ConnectionLink link(s, test::synthetic_frames());
  link.run_for(0.5);
  auto frames = link.events_of<SessionEvent::VideoFrame>();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_TRUE(frames[0]->frame.ack_requested);
  uint32_t shown = frames[2]->frame.frame_id;
  link.act([&](Connection& c, base::SessionTime) {
    c.frame_presented(shown);
    c.frame_presented(shown);  // once only
    c.frame_presented(0xDEAD);  // never asked for
  });
  link.run_for(0.05);
  EXPECT_EQ(link.stream->frame_acks(), (std::vector<uint32_t>{shown}));

  // Two restarts within a second of each other: the first at once, the second a second after it.
  link.setup.fps = 0;
  link.act([](Connection& c, base::SessionTime now) { c.schedule_stream_restart(now); });
  double asked = link.now;
  link.run_for(0.2);
  link.act([](Connection& c, base::SessionTime now) {
    c.schedule_stream_restart(now);
    c.schedule_stream_restart(now);
    c.frame_presented(123);  // ignored while a restart is scheduled
  });
  EXPECT_TRUE(link.conn->restart_pending());
  link.run_for(1.0);
  auto restarts = link.event_times_of(7);
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_NEAR(restarts[0] - asked, 0.0, 0.101);
  EXPECT_NEAR(restarts[1] - restarts[0], 1.0, 1e-6);
  // A frame was presented on this connection, so 4:4:4 stays allowed.
  EXPECT_TRUE(link.events_of<SessionEvent::StreamRestarted>().back()->params.chroma444);
  EXPECT_EQ(link.stream->frame_acks().size(), 1u);
}

TEST(ConnectionFrames, ARestartBeforeAnyPresentedFrameAsksFor420) {
  ConnectionLink link({}, test::synthetic_frames());
  int setups = link.stream->setups();
  link.act([](Connection& c, base::SessionTime now) { c.schedule_stream_restart(now); });
  link.run_for(0.15);
  auto restarted = link.events_of<SessionEvent::StreamRestarted>();
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_FALSE(restarted[0]->params.chroma444);
  EXPECT_FALSE(link.conn->stream().chroma444);
  ASSERT_GT(link.stream->setups(), setups);
  EXPECT_FALSE(link.stream->setup()->flags.chroma444);
  EXPECT_EQ(link.stream->setup()->options->formats, (std::vector{proto::FormatOption::Format420}));
}

TEST(ConnectionFrames, NewStreamParametersResetTheStream) {
  LinkSetup s;
  s.stream.ack_every = 1;
  s.fps = 30;
  ConnectionLink link(s, test::synthetic_frames());
  link.run_for(0.5);
  ASSERT_GT(link.conn->frames_awaiting_ack(), 0u);
  ASSERT_GT(link.conn->assembler().frames_completed(), 0u);
  StreamParams params;
  params.max_kbps = 20000;
  params.quality = 2;
  params.decode_limit = proto::DecodeLimit{1920, 1080, 60};
  int setups = link.stream->setups();
  link.act([&](Connection& c, base::SessionTime now) { c.reset_stream(params, now); });
  // Frames in progress and acknowledgements of the old stream are forgotten; the new setup goes out at once.
  EXPECT_EQ(link.conn->frames_awaiting_ack(), 0u);
  EXPECT_EQ(link.conn->assembler().frames_completed(), 0u);
  EXPECT_EQ(link.conn->stream(), params);
  link.run_for(0.02);
  ASSERT_GT(link.stream->setups(), setups);
  const auto& setup = *link.stream->setup();
  EXPECT_EQ(setup.max_kbps, 20000u);
  ASSERT_TRUE(setup.options);
  EXPECT_EQ(setup.options->quality, std::optional<uint8_t>(2));
  EXPECT_EQ(setup.options->decode_limit, params.decode_limit);
  EXPECT_EQ(link.stream->configs_sent(), 2);  // the host restarts its stream with a keyframe
  link.run_for(0.5);
  auto frames = link.events_of<SessionEvent::VideoFrame>();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto* f) {
    return f->frame.keyframe && f->frame.frame_id == link.stream->keyframes_sent().back();
  }));
}

TEST(ConnectionSettings, CursorImageRequestsAreRationedAndTakeTheImageAgain) {
  ConnectionLink link({}, test::synthetic_frames());
  link.stream->set_cursor_image(4, Bytes(300, 1), 0, 0);
  // Asked twice while the image is on its way: one request.
  link.act([](Connection& c, base::SessionTime now) {
    c.request_cursor_image(4, now);
    c.request_cursor_image(4, now + 400ms);
  });
  link.run_for(0.1);
  EXPECT_EQ(link.stream->cursor_requests().size(), 1u);
  ASSERT_EQ(link.events_of<SessionEvent::CursorImage>().size(), 1u);
  // Asked again once it was delivered: the image is taken again.
  link.act([](Connection& c, base::SessionTime now) { c.request_cursor_image(4, now); });
  link.run_for(0.05);
  EXPECT_EQ(link.stream->cursor_requests().size(), 2u);
  EXPECT_EQ(link.events_of<SessionEvent::CursorImage>().size(), 2u);
}

TEST(ConnectionSettings, CommandsBecomeTheirMessages) {
  ConnectionLink link({}, test::synthetic_frames());
  link.stream->set_displays({{1, 1920, 1080, "Built-in"}, {2, 2560, 1440, "Studio"}}, 1);
  std::size_t from = link.stream->received_types().size();
  link.act([](Connection& c, base::SessionTime now) {
    c.select_display(2);
    c.set_audio(true);
    c.set_privacy_mode(false);
    c.set_viewport(1280, 800, now);  // unchanged: nothing
    c.set_viewport(1024, 768, now);
    c.fit_front_window();
  });
  link.run_for(0.05);
  auto types = types_from(*link.stream, from);
  // ChooseDisplay, EnableAudio, EnablePrivacy, then StreamSetup with its audio and (now set) privacy
  // messages, FrontWindowFit.
  EXPECT_EQ((std::vector<uint8_t>(types.begin(), types.begin() + 7)), (std::vector<uint8_t>{12, 14, 16, 2, 14, 16, 29}));
  EXPECT_EQ(link.stream->setup()->viewport_width, 1024);
  EXPECT_EQ(link.stream->chosen_display(), 2u);
  auto displays = link.events_of<SessionEvent::Displays>();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0]->current_id, 2u);
  EXPECT_EQ(displays[0]->displays.size(), 2u);
}

TEST(ConnectionHostMessages, CursorFrontWindowAudioDetailsAndGoodbye) {
  ConnectionLink link({}, test::synthetic_frames());
  Bytes png(2500, 0x5A);
  link.stream->set_cursor_image(7, png, 3, 4);
  link.act([](Connection& c, base::SessionTime now) { c.queue_input(1, proto::WireInputEvent::Pointer{5, 5, 0}, now); });
  link.run_for(0.02);
  link.stream->options().apply_input = false;
  link.act([](Connection& c, base::SessionTime now) { c.queue_input(2, proto::WireInputEvent::Pointer{6, 6, 0}, now); });
  link.host_send(link.stream->cursor_update(7, 100, 200, true));
  link.run_for(0.1);
  // The update asked for the image; the host's chunks made it whole.
  EXPECT_EQ(link.stream->cursor_requests(), (std::vector<uint32_t>{7}));
  auto states = link.events_of<SessionEvent::CursorState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->input_applied, std::optional<uint32_t>(1));
  EXPECT_TRUE(states[0]->behind_pointer);  // pointer event 2 is newer than what the host applied
  auto images = link.events_of<SessionEvent::CursorImage>();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(*images[0], (SessionEvent::CursorImage{7, 3, 4, png}));
  // An old or repeated sequence number is dropped whole; an update without one always passes.
  auto update = [&](uint16_t x, uint32_t sequence) {
    return link.stream->message(proto::CursorUpdate{7, x, x, true, proto::CursorApplied{1, sequence}});
  };
  link.host_send(update(2, 100));
  link.host_send(update(1, 99));   // older
  link.host_send(update(9, 100));  // the same sequence again

  link.host_send(link.stream->cursor_update(7, 3, 3, false, false));
  link.run_for(0.05);
  states = link.events_of<SessionEvent::CursorState>();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1]->x, 2);
  EXPECT_EQ(states[2]->x, 3);
  EXPECT_FALSE(states[2]->input_applied);
  EXPECT_FALSE(states[2]->behind_pointer);

  // Front-window rectangles count only while tracking is on.
  link.host_send(link.stream->message(proto::FrontWindowRect{9, 1, 2, 0, 50}));
  link.run_for(0.02);
  EXPECT_TRUE(link.events_of<SessionEvent::FrontWindow>().empty());
  link.act([](Connection& c, base::SessionTime now) { c.set_front_window_tracking(true, now); });
  link.run_for(0.05);
  link.host_send(link.stream->message(proto::FrontWindowRect{9, 1, 2, 0, 50}));
  link.run_for(1.2);
  auto windows = link.events_of<SessionEvent::FrontWindow>();
  ASSERT_GE(windows.size(), 2u);
  EXPECT_EQ(*windows[1], (SessionEvent::FrontWindow{false, 1, 2, 0, 50, 9}));
  auto tracks = link.client_messages<proto::TrackFrontWindow>();
  ASSERT_EQ(tracks.size(), 2u);  // on at once, again a second later

  link.host_send(link.stream->opus(Bytes{1, 2, 3}));
  link.host_send(link.stream->message(proto::HostDetails{{{1, 2, 3, 4, 5, 6}}, 0x04, {}}));
  link.host_send(link.stream->goodbye());
  link.host_send(link.stream->opus(Bytes{4}));  // after the end: nothing
  link.run_for(0.05);
  ASSERT_EQ(link.events_of<SessionEvent::AudioPacket>().size(), 1u);
  EXPECT_EQ(*link.events_of<SessionEvent::AudioPacket>()[0], (SessionEvent::AudioPacket{{1, 2, 3}, 1}));
  EXPECT_EQ(link.events_of<SessionEvent::HostInfo>()[0]->flags, 0x04);
  EXPECT_EQ(link.events.back().get_if<SessionEvent::Closed>()->error, SessionError(SessionError::EndedByHost));
}

TEST(ConnectionHostMessages, ClipboardAckLeavesBeforeTheTextIsReported) {
  ConnectionLink link({}, test::synthetic_frames());
  std::size_t sent_before = link.client_messages<proto::ClipboardAck>().size();
  std::string text(2500, 'x');
  link.host_send(link.stream->clipboard_text(text, link.now_ns()));
  link.run_for(0.02);
  auto texts = link.events_of<SessionEvent::ClipboardText>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]->text, text);
  EXPECT_EQ(link.client_messages<proto::ClipboardAck>().size(), sent_before + 1);
  // The host heard the acknowledgement: nothing is repeated.
  link.run_for(1.0);
  EXPECT_EQ(link.events_of<SessionEvent::ClipboardText>().size(), 1u);

  link.act([](Connection& c, base::SessionTime now) { c.send_clipboard_text("from the viewer", now); });
  link.run_for(0.1);
  EXPECT_EQ(link.stream->clipboard_received(), (std::vector<std::string>{"from the viewer"}));
}

TEST(ConnectionFiles, FilesAndPicturesInBothDirections) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-traffic-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  LinkSetup s;
  s.download_dir = dir;
  s.down = {.loss = 0.02, .delay = 0.005};
  s.up = {.loss = 0.02, .delay = 0.005};
  ConnectionLink link(s, test::synthetic_frames());

  Bytes file(50'000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31);
  std::optional<uint32_t> id;
  link.act([&](Connection& c, base::SessionTime now) {
    id = c.send_file("report.bin", std::make_unique<FileSourceBytes>(file), file.size(), now);
  });
  ASSERT_TRUE(id);
  link.host_send(link.stream->send_file("from host.txt", Bytes(30'000, 'h'), 1, link.now_ns()));
  link.host_send(link.stream->send_file("Image.png", Bytes(4000, 'p'), 2, link.now_ns()));
  link.run_for(5.0);

  ASSERT_EQ(link.stream->files_received().size(), 1u);
  EXPECT_EQ(link.stream->files_received()[0].name, "report.bin");
  EXPECT_EQ(link.stream->files_received()[0].bytes, file);
  auto sent = link.events_of<SessionEvent::FileSent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->transfer_id, *id);
  EXPECT_FALSE(link.events_of<SessionEvent::TransferStarted>().empty());

  auto received = link.events_of<SessionEvent::FileReceived>();
  ASSERT_EQ(received.size(), 1u);
  const auto* stored = std::get_if<ReceivedFile>(&received[0]->stored);
  ASSERT_TRUE(stored);
  // Read and closed again: Windows removes no file that is still open.
  auto content = base::read_file(stored->path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, std::string(30'000, 'h'));
  auto pictures = link.events_of<SessionEvent::ClipboardImage>();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0]->png, Bytes(4000, 'p'));

  // Refusals before anything is sent: too large, and not connected.
  link.act([](Connection& c, base::SessionTime now) {
    EXPECT_FALSE(c.send_file("huge", std::make_unique<FileSourceBytes>(Bytes{}), (4ull << 30) + 1, now));
  });
  auto failed = link.events_of<SessionEvent::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->error, transfer::TransferError::other("file too large"));
  EXPECT_FALSE(failed[0]->transfer_id);
  std::filesystem::remove_all(dir);
}

TEST(ConnectionFiles, ClosingEndsRunningTransfersWithTheSessionText) {
  ConnectionLink link({}, test::synthetic_frames());
  link.host_silent = true;
  link.act([](Connection& c, base::SessionTime now) {
    c.send_file("a.bin", std::make_unique<FileSourceBytes>(Bytes(10'000, 1)), 10'000, now);
  });
  link.act([](Connection& c, base::SessionTime now) { c.close(now); });
  auto failed = link.events_of<SessionEvent::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->error, transfer::TransferError::other("session closed"));
  EXPECT_TRUE(link.events_of<SessionEvent::Closed>().empty());
  // A file offered once the connection is gone fails at once.
  link.act([](Connection& c, base::SessionTime now) {
    EXPECT_FALSE(c.send_file("b.bin", std::make_unique<FileSourceBytes>(Bytes(5, 1)), 5, now));
  });
  EXPECT_EQ(link.events_of<SessionEvent::TransferFailed>().back()->error,
            transfer::TransferError::other("not connected"));
}

}  // namespace
}  // namespace vt::client
