// The host session window's event handling, end decision and learnings, on a
// simulated clock and without a session.
#include <gtest/gtest.h>

#include <filesystem>

#include "session/host_session.h"
#include "vt/store/targets.h"

namespace vt::app {
namespace {

using Ev = client::SessionEvent;
using Err = client::SessionError;

// A fixed instant 1000 s after the clock's epoch, so the expected deadlines can be compared
// exactly.
const Clock::time_point host_t0{std::chrono::seconds(1000)};

// Builds the event context with English texts, a null second member, and the given time.
HostEventContext at(Clock::time_point now) { return HostEventContext{Language::English, nullptr, now}; }

// Wraps a session event as a runner event, the way it arrives from the runner.
void feed(HostSessionWindow& w, Ev e, Clock::time_point now = host_t0) {
  handle_runner_event(w, client::RunnerEvent::Session{std::move(e)}, at(now));
}

// Ends the session with the given error through the same event path.
void close(HostSessionWindow& w, Err e, Clock::time_point now = host_t0) { feed(w, Ev::Closed{std::move(e)}, now); }

// Builds a window in a given state: fall-back allowed or not, a stream already started (an empty
// StreamStarted), waking, and the reconnect attempts already made.
HostSessionWindow window(bool fallback, bool streaming, bool wake = false, uint32_t attempt = 0) {
  HostSessionWindow w;
  w.allow_fallback = fallback;
  if (streaming) w.stream_info = Ev::StreamStarted{};
  w.wake = wake;
  w.reconnect_attempt = attempt;
  return w;
}

TEST(HostSessionEnd, NotRespondingDecisions) {
  struct Case {
    const char* name;
    bool fallback, streaming, wake;
    uint32_t attempt;
    bool fell_back, retried;
  };
  // The table shows these limits. A started stream is retried at attempt 2 but not at 3. A wake is
  // retried at 7 but not at 8. With no stream, a permitted fall-back is chosen before a wake
  // retry, and without either nothing is retried.
  const Case cases[] = {
      {"no stream, fall-back allowed", true, false, false, 0, true, false},
      {"no stream, no fall-back", false, false, false, 0, false, false},
      {"no stream after a retry", false, false, false, 1, false, false},
      {"stream started", true, true, false, 0, false, true},
      {"stream, third attempt", false, true, false, 2, false, true},
      {"stream, limit reached", false, true, false, 3, false, false},
      {"waking, no stream", false, false, true, 7, false, true},
      {"waking, limit reached", false, false, true, 8, false, false},
      {"waking with fall-back falls back first", true, false, true, 1, true, false},
  };
  // SCOPED_TRACE adds the case name to any failure inside this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = window(c.fallback, c.streaming, c.wake, c.attempt);
    close(w, Err::NotResponding);
    EXPECT_EQ(w.fallback_requested, c.fell_back);
    EXPECT_EQ(w.reconnect_due.has_value(), c.retried);
    // A retry is due 2 s after the close, counts one more attempt and marks the window stalled.
    if (c.retried) {
      EXPECT_EQ(*w.reconnect_due, host_t0 + std::chrono::seconds(2));
      EXPECT_EQ(w.reconnect_attempt, c.attempt + 1);
      EXPECT_TRUE(w.stalled);
    }
    // With neither a fall-back nor a retry, the window closes with the not-responding text.
    if (!c.fell_back && !c.retried) {
      EXPECT_EQ(w.closed_text, "The other computer isn't responding.");
    }
  }
}

// Errors other than NotResponding close at once, even with fall-back allowed and a stream running.
// A later NotResponding neither replaces the first text nor schedules a retry.
TEST(HostSessionEnd, OtherErrorsNeverRetryAndFirstReasonStays) {
  for (auto kind : {Err::PairingDeclined, Err::CodesMismatch}) {
    auto w = window(true, true);
    close(w, kind);
    EXPECT_FALSE(w.fallback_requested);
    EXPECT_FALSE(w.reconnect_due);
    ASSERT_TRUE(w.closed_text);
    const std::string first = *w.closed_text;
    close(w, Err::NotResponding);
    EXPECT_EQ(w.closed_text, first);
    EXPECT_FALSE(w.reconnect_due);
  }
}

TEST(HostSessionEvents, StreamStartResetsCountAndStallFollowsEvents) {
  // Starts as a waking window on its fifth attempt, stalled and showing a banner, so the stream
  // start has everything to reset.
  auto w = window(false, false, true, 5);
  w.stalled = true;
  w.banner = Banner{"Waking x…", host_t0};
  feed(w, Ev::PairingCode{"123 456"});
  EXPECT_EQ(w.pairing_code, "123 456");
  // The stream start clears the pairing code, the attempt count, the wake flag, the banner and the
  // stall.
  feed(w, Ev::StreamStarted{.width = 100, .height = 50});
  EXPECT_FALSE(w.pairing_code);
  EXPECT_EQ(w.reconnect_attempt, 0U);
  EXPECT_FALSE(w.wake);
  EXPECT_FALSE(w.banner);
  EXPECT_FALSE(w.stalled);

  feed(w, Ev::Stalled{});
  // A Stalled event sets the stall; stats with zero frames per second keep it, and any positive
  // rate clears it.
  feed(w, Ev::Stats{.fps = 0});
  EXPECT_TRUE(w.stalled);  // no frames: still stalled
  feed(w, Ev::Stats{.fps = 30});
  EXPECT_FALSE(w.stalled);

  // A later loss is retried again from attempt 0.
  close(w, Err::NotResponding);
  // Because the stream start reset the count, this loss schedules attempt 1.
  EXPECT_EQ(w.reconnect_attempt, 1U);

  // A chroma fall-back turns off 4:4:4 and explains the switch in a banner.
  handle_runner_event(w, client::RunnerEvent::ChromaFallback{}, at(host_t0));
  EXPECT_FALSE(w.chroma444);
  ASSERT_TRUE(w.banner);
  EXPECT_EQ(w.banner->text, "4:4:4 is too slow to decode here: switched to 4:2:0.");
}

TEST(HostSessionEvents, NoDecoderAndReachedAddressAndCursor) {
  auto typed = window(false, false);
  handle_runner_event(typed, client::RunnerEvent::NoDecoder{}, at(host_t0));
  EXPECT_EQ(typed.closed_text, "This PC has no hardware HEVC decoder.");
  auto with_fallback = window(true, false);
  handle_runner_event(with_fallback, client::RunnerEvent::NoDecoder{}, at(host_t0));
  EXPECT_TRUE(with_fallback.fallback_requested);
  EXPECT_FALSE(with_fallback.closed_text);

  auto w = window(false, true);
  feed(w, Ev::HostReached{net::SocketAddress::v4({192, 168, 1, 9}, 5960)});
  EXPECT_EQ(w.reached_address, "192.168.1.9");
  // A LAN address is kept as reached_address; a later non-LAN address clears it.
  feed(w, Ev::HostReached{net::SocketAddress::v4({8, 8, 8, 8}, 5960)});
  EXPECT_FALSE(w.reached_address);

  feed(w, Ev::CursorState{.cursor_id = 4, .x = 10, .y = 10});
  // With the same cursor id, a report marked behind_pointer does not move the cursor; a new id is
  // taken as it comes.
  feed(w, Ev::CursorState{.cursor_id = 4, .x = 99, .y = 99, .behind_pointer = true});
  EXPECT_EQ(w.cursor_state->x, 10);  // an older position does not jump back
  feed(w, Ev::CursorState{.cursor_id = 5, .x = 99, .y = 99, .behind_pointer = true});
  EXPECT_EQ(w.cursor_state->cursor_id, 5U);
}

struct LearningsTest : ::testing::Test {
  // The directory name joins the random seed and the test name, so concurrent tests and repeated
  // runs use separate folders.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vt_learn_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  store::Library library;
  // Each test starts with a library holding one saved computer with a wake address and a local
  // address, saved to computers.json in that folder.
  void SetUp() override {
    std::filesystem::create_directories(dir);
    library.file_path = dir / "computers.json";
    store::Computer c = store::new_computer("Studio", "studio.local");
    c.wake_addresses = {"00:11:22:33:44:55"};
    c.local_address = "10.0.0.2";
    library.computers.push_back(c);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(LearningsTest, SavedComputerLearnsKeyPlatformAndAddress) {
  HostSessionWindow w;
  w.computer = library.computers[0];
  proto::Key32 key{};
  key[0] = 0xAB;
  feed(w, Ev::HostKey{key});
  feed(w, Ev::HostInfo{.mac_addresses = {}, .options = proto::HostDetailsOptions{.platform = proto::kPlatformWindows}});
  // A non-LAN reached address must leave the saved local address unchanged.
  feed(w, Ev::HostReached{net::SocketAddress::v4({100, 70, 0, 1}, 5960)});  // not a LAN address
  apply_session_learnings(w, library);
  const auto& saved = library.computers[0];
  // The key is stored as lowercase hex, the computer is marked as a realtime host, and the
  // platform is saved as "windows".
  EXPECT_EQ(saved.host_key, store::hex_lower(key));
  EXPECT_EQ(saved.has_realtime_host, true);
  EXPECT_EQ(saved.host_platform, "windows");
  EXPECT_EQ(saved.wake_addresses, std::vector<std::string>{"00:11:22:33:44:55"});  // empty list keeps them
  EXPECT_EQ(saved.local_address, "10.0.0.2");
  EXPECT_TRUE(std::filesystem::exists(*library.file_path));
  // The window's copy of the computer is updated to match the saved one, and the pending key is
  // consumed.
  EXPECT_EQ(w.computer, saved);
  EXPECT_FALSE(w.pending_host_key);

  // Nothing new: nothing written.
  std::filesystem::remove(*library.file_path);
  // The reported MAC equals the one already stored, so there is nothing new to save.
  feed(w, Ev::HostInfo{.mac_addresses = {proto::MacAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}}});
  apply_session_learnings(w, library);
  EXPECT_FALSE(std::filesystem::exists(*library.file_path));
}

// A typed address has no saved computer, so the learned key goes nowhere in the library, yet the
// pending key is still cleared.
TEST_F(LearningsTest, TypedAddressKeepsKeyOutOfTheLibrary) {
  HostSessionWindow w;
  w.address_text = "10.0.0.5";
  feed(w, Ev::HostKey{proto::Key32{1}});
  apply_session_learnings(w, library);
  EXPECT_FALSE(library.computers[0].host_key);
  EXPECT_FALSE(w.pending_host_key);
}

}  // namespace
}  // namespace vt::app
