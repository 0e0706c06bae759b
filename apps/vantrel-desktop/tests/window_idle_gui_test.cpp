// The window at rest and the window beside slow programs, in the real window
// on the test's Xvfb:
// - a frame whose drawing equals the one shown is neither rendered nor
//   presented; a change (hover, a new VNC picture) and a read-back are;
// - the library window asks for its next frame only when a shown time text
//   turns; a session keeps its 500 ms timers;
// - a clipboard owner that never answers, or one that trickles its text in
//   INCR parts, never holds up a frame: the session's poll and "Paste PC
//   Clipboard" read on the clipboard's thread and the text arrives later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/window.h"
#include "fake_vnc_server.h"
#include "support/selection_owner.h"
#include "vt/gui_testing/frame_driver.h"

namespace vt::app {
namespace {

using gui_testing::AppDriver;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

int64_t unix_seconds() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(IdleWindowGui, TheLibraryDrawsNothingUntilSomethingChangesAndWakesWhenATimeTextTurns) {
  Options o;
  o.ephemeral = true;
  AppDriver d(o, {800, 600, 1.0f, true});
  store::Computer c = store::new_computer("Studio", "10.0.0.7");
  c.last_connected = unix_seconds() - 30;  // "just now" for about 30 s more
  d.app().library_view.library.computers.push_back(c);
  d.frame(3);
  ASSERT_TRUE(d.shows("Studio"));

  // Nothing changes: frames are built but not rendered.
  const uint64_t shown = d.shell().frames_rendered();
  d.frame(5);
  EXPECT_EQ(d.shell().frames_rendered(), shown);
  EXPECT_GE(d.shell().frames_unchanged(), 5u);

  // The next frame is due when "just now" turns into minutes, not before.
  auto wait = frame_wait(d.app(), d.shell());
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, seconds(5));
  EXPECT_LE(*wait, seconds(31));

  // A read-back always renders.
  (void)d.read_back();
  EXPECT_EQ(d.shell().frames_rendered(), shown + 1);

  // The pointer on the card: the card changes (its border), the frame is
  // rendered, and while it rests there the window looks again within 500 ms.
  const auto card = d.find("Studio");
  ASSERT_TRUE(card);
  d.move_to(card->centre());
  d.frame(2);
  EXPECT_GT(d.shell().frames_rendered(), shown + 1);
  wait = frame_wait(d.app(), d.shell());
  ASSERT_TRUE(wait);
  EXPECT_LE(*wait, milliseconds(500));

  // Without a time text and without the pointer: no frame is asked for.
  d.move_to(ImVec2(-1, -1));
  d.app().library_view.library.computers.clear();
  d.frame(3);
  EXPECT_FALSE(frame_wait(d.app(), d.shell()));
}

vt::testing::FakeVncOptions idle_vnc_server() {
  vt::testing::FakeVncOptions o;
  o.test_pattern = true;
  o.width = 480;
  o.height = 300;
  return o;
}

struct IdleVncWindow {
  vt::testing::FakeVncServer& server;
  AppDriver d;
  explicit IdleVncWindow(vt::testing::FakeVncServer& s) : server(s), d(options(s.port()), {480, 344, 1.0f, true}) {}
  static Options options(uint16_t port) {
    Options o;
    o.vnc = "127.0.0.1:" + std::to_string(port);
    return o;
  }
  VncSessionWindow* w() { return d.app().sessions ? d.app().sessions->vnc() : nullptr; }
  uint64_t updates() {
    if (!w() || !w()->session) return 0;
    return w()->session->shared->lock()->updates;
  }
  // Frames until `pred` holds (at most `limit`); the longest frame's own work.
  SteadyClock::duration until(const std::function<bool()>& pred, SteadyClock::duration limit = seconds(60),
                              bool* held = nullptr) {
    SteadyClock::duration longest{};
    const auto end = SteadyClock::now() + limit;
    bool ok = false;
    while (SteadyClock::now() < end) {
      d.shell().pump_events(10);
      const auto start = SteadyClock::now();
      d.frame();
      longest = std::max(longest, SteadyClock::now() - start);
      if (pred()) {
        ok = true;
        break;
      }
    }
    if (held != nullptr) *held = ok;
    return longest;
  }
  bool connected() {
    bool held = false;
    until([&] { return w() && w()->connected && updates() > 0; }, seconds(60), &held);
    return held;
  }
};

TEST(IdleWindowGui, AVncSessionWithoutUpdatesIsNotRedrawnAndANewPictureIs) {
  vt::testing::FakeVncServer server(idle_vnc_server());
  IdleVncWindow win(server);
  ASSERT_TRUE(win.connected());
  // Let the picture and the toolbar settle, then nothing changes.
  win.until([] { return false; }, milliseconds(1500));
  const uint64_t shown = win.d.shell().frames_rendered();
  win.until([] { return false; }, milliseconds(1000));
  EXPECT_EQ(win.d.shell().frames_rendered(), shown);
  // The session keeps its timers running.
  EXPECT_EQ(frame_wait(win.d.app(), win.d.shell()), std::optional(milliseconds(500)));

  // A new picture from the server is uploaded and shown.
  const uint64_t before = win.updates();
  server.set_picture(7);
  bool held = false;
  win.until([&] { return win.updates() > before && win.d.shell().frames_rendered() > shown; }, seconds(60), &held);
  EXPECT_TRUE(held) << "updates " << before << " -> " << win.updates() << ", frames rendered " << shown << " -> "
                    << win.d.shell().frames_rendered();
}

TEST(IdleWindowGui, ASilentOrTricklingClipboardOwnerNeverHoldsUpAFrame) {
  vt::testing::FakeVncServer server(idle_vnc_server());
  IdleVncWindow win(server);
  ASSERT_TRUE(win.connected());
  // A waiting read would hold a frame for the clipboard's answer time (1 s);
  // half of it tells the two apart on a loaded machine.
  const auto bound = milliseconds(500);
  {
    // An owner that never answers: the sync's poll reads it...
    testing::SelectionOwner silent({.silent = true});
    auto longest = win.until([] { return false; }, seconds(4));
    EXPECT_LT(longest, bound);
    // ...and so does "Paste PC Clipboard", chosen in the session menu.
    ASSERT_TRUE(win.d.click("Session"));
    win.d.frame(2);
    const auto start = SteadyClock::now();
    ASSERT_TRUE(win.d.click("Paste PC Clipboard"));
    EXPECT_LT(SteadyClock::now() - start, 3 * bound);  // three frames
    longest = win.until([] { return false; }, seconds(4));
    EXPECT_LT(longest, bound);
  }
  // An owner that trickles a text in 40 parts, 300 ms apart (12 s for the
  // whole): frames keep coming meanwhile, and the text reaches the server.
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("part {:02} of the slow text; ", i);
  testing::SelectionOwner trickle({.text = text, .part = text.size() / 40 + 1, .pause = milliseconds(300)});
  bool held = false;
  const auto longest = win.until(
      [&] {
        const auto log = server.log();
        return std::ranges::find(log, "cut-text " + text) != log.end();
      },
      seconds(60), &held);
  EXPECT_TRUE(held);
  EXPECT_GE(trickle.parts_sent(), 40);
  EXPECT_LT(longest, bound);
}

}  // namespace
}  // namespace vt::app
