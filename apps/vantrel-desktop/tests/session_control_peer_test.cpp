// Session control against the real Selka test host, driven frame by frame as
// the window drives it: a typed address reaches the host, pairs and streams;
// a host that goes silent is retried after 2 s and streams again when it
// comes back, and with nobody answering the session ends with its reason; a
// host that refuses shows why; a computer whose host is gone falls back to
// its VNC server.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_vnc_server.h"
#include "selka_host_process.h"
#include "session/session_control.h"
#include "support/app_frames.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;
using testing::AppFrames;
using std::chrono::seconds;

// Frames until the host session streams or shows why it ended.
bool until_streaming_or_closed(AppFrames& f) {
  return f.until(seconds(60), [&] {
    auto* h = f.sessions().host();
    return h == nullptr || h->stream_info || h->closed_text;
  });
}

TEST(SessionControlPeer, TypedAddressStreamsAndALostHostIsRetried) {
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  AppFrames f;
  f.sessions().connect_address(" " + host.endpoint() + " ");
  ASSERT_TRUE(f.sessions().host());
  ASSERT_TRUE(until_streaming_or_closed(f));
  ASSERT_TRUE(f.sessions().host());
  ASSERT_TRUE(f.sessions().host()->stream_info) << f.sessions().host()->closed_text.value_or("");
  EXPECT_EQ(f.sessions().host()->address_text, host.endpoint());

  host.stop();
  bool retried = false;
  ASSERT_TRUE(f.until(seconds(90), [&] {
    auto* h = f.sessions().host();
    if (h != nullptr && h->reconnect_attempt > 0) retried = true;
    return h == nullptr || h->closed_text.has_value();
  }));
  EXPECT_TRUE(retried);
  ASSERT_TRUE(f.sessions().host());
  EXPECT_EQ(f.sessions().host()->closed_text, "The other computer isn't responding.");
  f.sessions().end_session();
  EXPECT_FALSE(f.sessions().host());
}

// The host stops answering (stopped, its socket kept) after its stream
// started; once the lost session's reconnect is scheduled it answers again:
// after 2 s a new session to the same address streams, its count back at 0.
TEST(SessionControlPeer, HostThatGoesSilentAndComesBackStreamsAgain) {
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "moving", "--size", "160x96", "--unpaired"});
  ASSERT_TRUE(host.running());
  AppFrames f;
  f.sessions().connect_address(host.endpoint());
  ASSERT_TRUE(until_streaming_or_closed(f));
  ASSERT_TRUE(f.sessions().host() && f.sessions().host()->stream_info);
  const auto hellos_before = host.lines_with("hello ").size();

  host.pause();
  std::optional<Clock::time_point> scheduled;
  std::optional<Clock::time_point> lost_at;
  ASSERT_TRUE(f.until(seconds(60), [&] {
    auto* h = f.sessions().host();
    if (h != nullptr && h->reconnect_due) {
      scheduled = *h->reconnect_due;
      lost_at = Clock::now();
    }
    return h == nullptr || h->closed_text || scheduled;
  }));
  ASSERT_TRUE(scheduled) << f.sessions().host()->closed_text.value_or("");
  EXPECT_EQ(f.sessions().host()->reconnect_attempt, 1U);
  EXPECT_TRUE(f.sessions().host()->stalled);
  host.resume();

  // The reconnect replaces the window: a new one, attempt 1, with its banner.
  ASSERT_TRUE(f.until(seconds(60), [&] {
    auto* h = f.sessions().host();
    return h != nullptr && !h->reconnect_due;
  }));
  EXPECT_GE(Clock::now() - *lost_at, std::chrono::milliseconds(1900));
  auto* h = f.sessions().host();
  ASSERT_TRUE(h);
  if (!h->stream_info) {
    EXPECT_EQ(h->reconnect_attempt, 1U);
    ASSERT_TRUE(h->banner);
    EXPECT_EQ(h->banner->text, "Connection lost: reconnecting (1 of 3)…");
  }
  ASSERT_TRUE(until_streaming_or_closed(f));
  h = f.sessions().host();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->stream_info) << h->closed_text.value_or("");
  EXPECT_EQ(h->reconnect_attempt, 0U);
  EXPECT_FALSE(h->banner);
  EXPECT_FALSE(h->closed_text);
  EXPECT_GT(host.lines_with("hello ").size(), hellos_before);  // a new session said Hello
}

// A hostile host (junk, oversized, cut, bit-flipped and replayed datagrams
// beside everything it sends) streams to the App as any host would: the window
// stays connected, never stalls, and its statistics keep counting frames.
TEST(SessionControlPeer, HostileHostStreamsAsAnyOther) {
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "moving", "--size", "160x96", "--fps", "20", "--unpaired",
                         "--displays", "2", "--hostile", "all"});
  ASSERT_TRUE(host.running());
  AppFrames f;
  f.sessions().connect_address(host.endpoint());
  ASSERT_TRUE(until_streaming_or_closed(f));
  ASSERT_TRUE(f.sessions().host() && f.sessions().host()->stream_info);
  ASSERT_TRUE(host.wait_for_line("attacked ", seconds(60)));
  // Statistics come once a second: three that count frames, under attack.
  int counting = 0;
  std::optional<client::SessionEvent::Stats> last;
  f.until(seconds(60), [&] {
    auto* h = f.sessions().host();
    if (h == nullptr || h->closed_text || h->stalled || h->reconnect_attempt > 0) return true;
    if (h->stats && h->stats != last) {
      last = h->stats;
      counting += h->stats->fps > 0;
    }
    return counting >= 3;
  });
  auto* h = f.sessions().host();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->closed_text) << *h->closed_text;
  EXPECT_FALSE(h->stalled);
  EXPECT_EQ(h->reconnect_attempt, 0U);
  EXPECT_EQ(h->displays.size(), 2U);
  EXPECT_GE(counting, 3);
}

// A host that refuses never reconnects and never falls back (even for a
// computer that allows it): the window shows why.
TEST(SessionControlPeer, RefusingHostShowsTheClosedText) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {{"--refuse", "2"}, "The other computer isn't accepting connections."},
      {{"--unpaired", "--decline-pairing"}, nullptr},  // the pairing-declined label
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--video", "still"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    SelkaHostProcess host(args);
    ASSERT_TRUE(host.running());
    vt::testing::FakeVncServer vnc({});
    AppFrames f;
    store::Computer computer = store::new_computer("Refuser", "127.0.0.1");
    computer.stream_port = host.port();
    computer.port = vnc.port();
    f.app.library_view.library.computers.push_back(computer);
    f.sessions().connect_computer(computer);  // automatic: fall-back allowed
    ASSERT_TRUE(f.sessions().host());
    EXPECT_TRUE(f.sessions().host()->allow_fallback);
    ASSERT_TRUE(until_streaming_or_closed(f));
    auto* h = f.sessions().host();
    ASSERT_TRUE(h) << "fell back";
    ASSERT_TRUE(h->closed_text);
    if (c.text != nullptr) {
      EXPECT_EQ(*h->closed_text, c.text);
    } else {
      EXPECT_EQ(*h->closed_text, common_text(Language::English, CommonText::PairingDeclined));
    }
    EXPECT_FALSE(h->reconnect_due);
    // Later frames change nothing.
    f.until(seconds(1), [] { return false; });
    ASSERT_TRUE(f.sessions().host());
    EXPECT_EQ(f.sessions().host()->closed_text, h->closed_text);
  }
}

// A saved computer (automatic connection) whose host program is gone (not
// running, or stopped and silent) but whose VNC address is served: the
// session falls back to VNC with its banner, and the VNC session connects.
TEST(SessionControlPeer, GoneHostFallsBackToTheVncServer) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "silent host" : "no host program");
    SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still"});
    ASSERT_TRUE(host.running());
    const uint16_t port = host.port();
    if (running) {
      host.pause();
    } else {
      host.stop();
    }
    vt::testing::FakeVncServer vnc({});
    AppFrames f;
    store::Computer computer = store::new_computer("Studio", "127.0.0.1");
    computer.stream_port = port;
    computer.port = vnc.port();
    f.app.library_view.library.computers.push_back(computer);
    f.sessions().connect_computer(computer);
    ASSERT_TRUE(f.sessions().host());
    ASSERT_TRUE(f.until(seconds(60), [&] {
      return f.sessions().vnc() != nullptr || !f.sessions().host() || f.sessions().host()->closed_text;
    }));
    ASSERT_TRUE(f.sessions().vnc()) << (f.sessions().host() ? f.sessions().host()->closed_text.value_or("") : "");
    ASSERT_TRUE(f.sessions().vnc()->banner);
    EXPECT_EQ(f.sessions().vnc()->banner->text, "Vantrel isn't responding there: using Screen Sharing.");
    EXPECT_EQ(f.sessions().vnc()->computer.id, computer.id);
    ASSERT_TRUE(f.until(seconds(60), [&] { return f.sessions().vnc()->connected || f.sessions().vnc()->closed_text; }));
    EXPECT_TRUE(f.sessions().vnc()->connected) << f.sessions().vnc()->closed_text.value_or("");
    f.sessions().end_session();
    EXPECT_FALSE(f.sessions().vnc());
  }
}

}  // namespace
}  // namespace vt::app
