// The owner's side of a session: configuration defaults, the handle's
// channels and counters, the shared state, and the in-memory trust store.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "vt/client/memory_trust_store.h"
#include "vt/client/session_handle.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;

TEST(SessionConfig, DefaultsOfANewConfiguration) {
  auto store = std::make_shared<MemoryTrustStore>();
  // The second constructor argument is null here because only the defaults are read; the endpoint
  // list and the trust store are the only values that come from the constructor.
  SessionConfig c({Endpoint{"studio.local", true}}, nullptr, store);
  EXPECT_EQ(c.endpoints, (std::vector<Endpoint>{{"studio.local", true}}));
  EXPECT_EQ(c.device_name, "Vantrel");
  EXPECT_EQ(c.host_name, "Mac");
  EXPECT_FALSE(c.download_dir);
  EXPECT_EQ(c.connect_timeout, 6s);
  EXPECT_EQ(c.trust_store, store);
  EXPECT_EQ(c.viewport, (Viewport{0, 0}));
  EXPECT_FALSE(c.pinned_host_key);
  EXPECT_TRUE(c.decode_audio);
  EXPECT_FALSE(c.audio);
  EXPECT_FALSE(c.privacy_mode);

  const StreamParams& s = c.stream;
  EXPECT_FALSE(s.decode_limit);
  EXPECT_EQ(s.max_kbps, 60000u);
  // The quality is compared as an optional, so a configuration with no quality set would fail
  // here, not just one with a different number.
  EXPECT_EQ(s.quality, std::optional<uint8_t>(4));
  EXPECT_TRUE(s.chroma444);
  EXPECT_TRUE(s.remote_cursor);
  EXPECT_TRUE(s.stream_flag_2);
  EXPECT_FALSE(s.stream_flag_3);
  EXPECT_FALSE(s.stream_flag_4);
  EXPECT_TRUE(s.send_options);
}

// The variant positions are fixed; inserting or reordering alternatives in either type shifts
// index() and breaks these checks.
TEST(SessionKinds, CommandsAndEventsKeepTheirNumbers) {
  EXPECT_EQ(SessionCommand(SessionCommand::AnswerPairing{}).index(), 0u);
  EXPECT_EQ(SessionCommand(SessionCommand::SendFile{}).index(), 8u);
  EXPECT_EQ(SessionCommand(SessionCommand::SetStreamParams{}).index(), 16u);
  EXPECT_EQ(SessionCommand(SessionCommand::Close{}).index(), 20u);
  EXPECT_EQ(SessionEvent(SessionEvent::HostReached{}).index(), 0u);
  EXPECT_EQ(SessionEvent(SessionEvent::HostInfo{}).index(), 14u);
  EXPECT_EQ(SessionEvent(SessionEvent::Stats{}).index(), 22u);
  EXPECT_EQ(SessionEvent(SessionEvent::Closed{}).index(), 26u);
  EXPECT_STREQ(session_event_name(SessionEvent::ProbeReady{}), "ProbeReady");
}

// The session side's view of its inbox: the commands, in arrival order.
std::vector<SessionCommand> commands(SessionSide& side) {
  std::vector<SessionCommand> out;
  // try_recv never blocks, so the loop ends once the inbox is empty; messages that are not
  // commands are skipped.
  while (auto m = side.inbox.try_recv()) {
    if (auto* c = std::get_if<SessionMessage::Command>(&m->value)) out.push_back(std::move(c->command));
  }
  return out;
}

// Input events and clipboard markers draw from one counter that starts at 1, while the pairing
// answer takes no id.
TEST(SessionHandle, InputAndMarkersShareOneCounterFromOne) {
  auto [handle, side] = make_session_channels();
  EXPECT_EQ(handle->send_input(proto::WireInputEvent::Key{0x61, true}), 1u);
  EXPECT_EQ(handle->send_clipboard_marker(), 2u);
  EXPECT_EQ(handle->send_input(proto::WireInputEvent::Pointer{5, 6, 0}), 3u);
  handle->send_pairing_answer(true);

  auto got = commands(side);
  // Four commands arrive in the order they were sent, the pairing answer last.
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].is<SessionCommand::Input>());
  EXPECT_EQ(got[0].get_if<SessionCommand::Input>()->id, 1u);
  EXPECT_EQ(got[0].get_if<SessionCommand::Input>()->event, proto::WireInputEvent(proto::WireInputEvent::Key{0x61, true}));
  EXPECT_EQ(got[1].get_if<SessionCommand::ClipboardMarker>()->id, 2u);
  EXPECT_EQ(got[2].get_if<SessionCommand::Input>()->id, 3u);
  EXPECT_TRUE(got[3].get_if<SessionCommand::AnswerPairing>()->codes_match);
}

// Four threads each send 250 inputs, 1000 in all, and the ids must come out of the inbox as
// 1..1000 in order, so each id has to be taken and enqueued as a single step.
TEST(SessionHandle, IdsStayInOrderAcrossThreads) {
  auto [handle, side] = make_session_channels();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the shared handle, so the handle stays alive until every
    // thread is joined.
    threads.emplace_back([h = handle] {
      for (int i = 0; i < 250; ++i) h->send_input(proto::WireInputEvent::Pointer{});
    });
  }
  for (auto& t : threads) t.join();
  auto got = commands(side);
  ASSERT_EQ(got.size(), 1000u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].get_if<SessionCommand::Input>()->id, i + 1);
}

TEST(SessionHandle, ReceivesEventsAndEndsWithTheSession) {
  auto [handle, side] = make_session_channels();
  EXPECT_FALSE(handle->recv_event(0ms));  // nothing waiting: no wait either
  side.events.send(SessionEvent::Stalled{});
  side.events.send(SessionEvent::Closed{SessionError::Closed});
  auto first = handle->recv_event(0ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is<SessionEvent::Stalled>());
  // The event is already queued, so the call returns without using its 30 ms.
  auto closed = handle->recv_event(30ms);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->get_if<SessionEvent::Closed>()->error, SessionError(SessionError::Closed));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(handle->recv_event(20ms));  // times out
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  // The session thread ends: the rest of its events can still be taken, sends are discarded.
  side.events.send(SessionEvent::ProbeReady{});
  // Replacing both of the session side's ends with empty channels stands for the session thread
  // ending.
  side.events = {};
  side.inbox = {};
  // The event queued before the end is still delivered.
  auto last = handle->recv_event(1s);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->is<SessionEvent::ProbeReady>());
  // The call returns at once, although it may wait up to 1 s, because no sender is left.
  EXPECT_FALSE(handle->recv_event(1s));  // ended: no wait
  // With the inbox gone, send reports false instead of queuing.
  EXPECT_FALSE(handle->send(SessionCommand::FitFrontWindow{}));
  EXPECT_EQ(handle->send_input(proto::WireInputEvent::Pointer{}), 1u);
  // The ids are 1 and 2 because this handle has sent no input before; discarded sends still
  // advance the counter.
  EXPECT_EQ(handle->send_input(proto::WireInputEvent::Pointer{}), 2u);  // the id is used up all the same
}

// Close is sent only when the last copy of the handle is released, so dropping the first of two
// copies sends nothing.
TEST(SessionHandle, DroppingTheLastReferenceSendsClose) {
  auto [handle, side] = make_session_channels();
  auto second = handle;
  handle.reset();
  EXPECT_TRUE(commands(side).empty());
  second.reset();
  auto got = commands(side);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].is<SessionCommand::Close>());
  // The session's own sender keeps its inbox open.
  EXPECT_FALSE(side.inbox.senders_gone());
}

TEST(SessionShared, ClockOffsetUnderItsLockAndTheMarkerFlag) {
  SessionShared shared;
  // The offset is empty until it is first set.
  EXPECT_FALSE(shared.clock_offset());
  EXPECT_FALSE(shared.supports_clipboard_marker());
  shared.set_clock_offset(-42);
  shared.set_supports_clipboard_marker(true);
  EXPECT_EQ(shared.clock_offset(), std::optional<int64_t>(-42));
  EXPECT_TRUE(shared.supports_clipboard_marker());

  // After the lock is poisoned, writes are dropped while the last stored value stays readable.
  shared.clock_offset_lock().poison();
  shared.set_clock_offset(7);  // skipped
  EXPECT_EQ(shared.clock_offset(), std::optional<int64_t>(-42));
}

// The two keys differ only in their first byte.
TEST(MemoryTrustStore, TrustsWhatItWasToldAndReplacesNames) {
  MemoryTrustStore store;
  proto::Key32 a{};
  a[0] = 1;
  proto::Key32 b{};
  b[0] = 2;
  EXPECT_FALSE(store.is_trusted(a));
  EXPECT_TRUE(store.trust(a, "Studio").has_value());
  EXPECT_TRUE(store.is_trusted(a));
  EXPECT_FALSE(store.is_trusted(b));
  // Trusting the same key again replaces its name without adding an entry, so the size stays 1.
  EXPECT_TRUE(store.trust(a, "Studio Mac").has_value());
  EXPECT_EQ(store.name_of(a), std::optional<std::string>("Studio Mac"));
  EXPECT_EQ(store.size(), 1u);

  // Once poisoned, the store reports nothing as trusted and still answers trust() with a value,
  // but records nothing.
  store.poison_for_test();
  EXPECT_FALSE(store.is_trusted(a));
  EXPECT_TRUE(store.trust(b, "Other").has_value());
  EXPECT_FALSE(store.is_trusted(b));
}

}  // namespace
}  // namespace vt::client

// Video frames wait for the owner up to the bound; then everything up to the next
// keyframe that finds room is skipped, the keyframe asked for at once and again
// while skipping goes on.
TEST(QueueGauges, VideoSkipsToTheNextKeyframeOnceTheOwnerFallsBehind) {
  using vt::client::QueueGauges;
  using vt::client::QueueLimits;
  using Video = QueueGauges::Video;
  QueueGauges q;
  // The first frame is a keyframe, and exactly max_queued_video_frames frames fill the queue to
  // its bound.
  for (std::size_t i = 0; i < QueueLimits::max_queued_video_frames; ++i) ASSERT_EQ(q.admit_video_frame(i == 0), Video::Pass);
  EXPECT_EQ(q.admit_video_frame(false), Video::SkipAndAskKeyframe);
  EXPECT_EQ(q.admit_video_frame(true), Video::Skip) << "a keyframe that finds no room is skipped too";
  q.video_frame_taken();
  EXPECT_EQ(q.admit_video_frame(false), Video::Skip) << "room again, but the decoder needs a keyframe";
  // The count is traced as follows. The ask was skip 1, the keyframe skip 2, and the frame after
  // the take skip 3; this loop brings the skips to keyframe_ask_every. For example, with a value
  // of 10, skips 2 to 10 are plain and skip 11 asks again.
  for (uint64_t i = 3; i < QueueLimits::keyframe_ask_every; ++i) EXPECT_EQ(q.admit_video_frame(false), Video::Skip);
  EXPECT_EQ(q.admit_video_frame(false), Video::SkipAndAskKeyframe);
  // A keyframe that finds room passes and ends the skipping.
  EXPECT_EQ(q.admit_video_frame(true), Video::Pass);
  q.video_frame_taken();
  EXPECT_EQ(q.admit_video_frame(false), Video::Pass);
  // The total is the keyframe_ask_every skips plus the repeated ask.
  EXPECT_EQ(q.video_frames_skipped(), QueueLimits::keyframe_ask_every + 1);
  // The queue count is the bound filled, minus one taken, plus one keyframe, minus one taken, plus
  // one frame, which brings it back to the bound.
  EXPECT_EQ(q.queued_video_frames(), QueueLimits::max_queued_video_frames);
}
