// The window at rest and the window beside slow programs, in the real window
// on the test's Xvfb:
// - a frame whose drawing equals the one shown is neither rendered nor
//   presented; a change (hover, a new VNC picture) and a read-back are;
// - the library window asks for its next frame only when a shown time text
//   turns; a session keeps its 500 ms timers;
// - a clipboard owner that keeps its answer, or one that trickles its text in
//   INCR parts, never holds up a frame: the session's poll and "Paste PC
//   Clipboard" read on the clipboard's thread and the text arrives later.
#include <gtest/gtest.h>

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/window.h"
#include "fake_vnc_server.h"
#include "support/selection_owner.h"
#include "vt/platform/x11_clipboard.h"
#include "vt/gui_testing/frame_driver.h"

namespace {
// Every SDL_SetCursor of the program (an X request each), counted on its way to SDL.
std::atomic<int> g_set_cursor_calls{0};
}  // namespace

extern "C" void SDL_SetCursor(SDL_Cursor* cursor) {
  g_set_cursor_calls.fetch_add(1);
  using SetCursor = void (*)(SDL_Cursor*);
  static const auto real = reinterpret_cast<SetCursor>(dlsym(RTLD_NEXT, "SDL_SetCursor"));
  if (real != nullptr) real(cursor);
}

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
  // The X pointer starts where a new display has it (its middle, off the
  // card): an earlier test on this display may have left it over the card.
  SDL_WarpMouseGlobal(960, 540);
  d.move_to(ImVec2(-1, -1));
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
  // With `clipboard`: the window's clipboard opened with these waits, before the session starts.
  explicit IdleVncWindow(vt::testing::FakeVncServer& s,
                         std::optional<platform::X11ClipboardOptions> clipboard = std::nullopt)
      : server(s), d(clipboard ? Options{} : options(s.port()), {480, 344, 1.0f, true}) {
    if (!clipboard) return;
    auto opened = platform::X11Clipboard::open(*clipboard);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    App& app = d.app();
    app.clipboard = std::move(*opened);
    app.options = options(s.port());
    install_session_control(app);
    app.startup = startup_connection(app.options, app.library_view.library);
    run_startup_connection(app);
  }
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

// An idle session wakes the window twice a second; the pointer's shape stays
// as it is, set again (an X request) only when a frame asks for another.
TEST(IdleWindowGui, ThePointersShapeIsSetOnlyWhenItChanges) {
  {
    vt::testing::FakeVncServer server(idle_vnc_server());
    IdleVncWindow win(server);
    ASSERT_TRUE(win.connected());
    win.d.move_to(ImVec2(4, 4));  // on the toolbar: the arrow
    win.until([] { return false; }, milliseconds(1500));
    const int calls = g_set_cursor_calls.load();
    const auto built = [&] { return win.d.shell().frames_rendered() + win.d.shell().frames_unchanged(); };
    const uint64_t frames = built();
    const auto end = SteadyClock::now() + milliseconds(2600);
    run_frame_loop(win.d.shell(), win.d.app(), [&] { return SteadyClock::now() < end; });
    EXPECT_GE(built() - frames, 4u) << "the session's timers did not wake the window";
    EXPECT_EQ(g_set_cursor_calls.load(), calls);
  }
  // A frame that asks for another shape gets it once; hiding and showing the
  // pointer again set nothing more.
  ImGuiMouseCursor shape = ImGuiMouseCursor_Arrow;
  gui_testing::FrameDriver d({400, 300, 1.0f, true}, [&] { ImGui::SetMouseCursor(shape); });
  d.frame(2);
  const int calls = g_set_cursor_calls.load();
  SDL_Cursor* const arrow = SDL_GetCursor();
  shape = ImGuiMouseCursor_TextInput;
  d.frame(3);
  EXPECT_EQ(g_set_cursor_calls.load(), calls + 1);
  EXPECT_NE(SDL_GetCursor(), arrow);
  shape = ImGuiMouseCursor_None;
  d.frame(2);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  shape = ImGuiMouseCursor_TextInput;
  d.frame(2);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  EXPECT_EQ(g_set_cursor_calls.load(), calls + 2);
}

// The window reads the clipboard on the clipboard's thread, never in a frame.
// The test holds the clock the reads depend on: an owner gets a minute for
// each answer (ten for a whole read), so a frame that waited for a read would
// wait for the owner, and the owners answer only after frames have run.
TEST(IdleWindowGui, ASilentOrTricklingClipboardOwnerNeverHoldsUpAFrame) {
  vt::testing::FakeVncServer server(idle_vnc_server());
  IdleVncWindow win(server, platform::X11ClipboardOptions{.answer_timeout = seconds(60), .read_timeout = seconds(600)});
  ASSERT_TRUE(win.connected());
  const auto server_saw = [&](const std::string& line) {
    const auto log = server.log();
    return std::ranges::find(log, line) != log.end();
  };
  {
    // An owner that keeps the sync poll's request: frames go on meanwhile, and
    // the text arrives once the owner answers.
    testing::SelectionOwner held({.gated = true, .text = "kept until the frames ran"});
    bool asked = false;
    win.until([&] { return held.requests_heard() > 0; }, seconds(60), &asked);
    ASSERT_TRUE(asked) << "the clipboard was never read";
    win.d.frame(5);
    held.open_gate();
    bool arrived = false;
    win.until([&] { return server_saw("cut-text kept until the frames ran"); }, seconds(60), &arrived);
    EXPECT_TRUE(arrived);
  }
  {
    // "Paste PC Clipboard", chosen in the session menu while the owner keeps
    // every request: the choice is taken and frames go on; the paste (the text,
    // then Ctrl+V) goes out once the owner answers.
    testing::SelectionOwner held({.gated = true, .text = "pasted once answered"});
    bool asked = false;
    win.until([&] { return held.requests_heard() > 0; }, seconds(60), &asked);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(win.d.click("Session"));
    win.d.frame(2);
    ASSERT_TRUE(win.d.click("Paste PC Clipboard"));
    win.d.frame(5);
    EXPECT_FALSE(server_saw("key down=1 keysym=0x76")) << "pasted before the owner answered";
    held.open_gate();
    bool pasted = false;
    win.until([&] { return server_saw("key down=1 keysym=0x76"); }, seconds(60), &pasted);
    EXPECT_TRUE(pasted);
    EXPECT_TRUE(server_saw("cut-text pasted once answered"));
  }
  // An owner that trickles a text in 40 parts, 300 ms apart (12 s for the
  // whole): frames run while the parts come, and the text reaches the server.
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("part {:02} of the slow text; ", i);
  testing::SelectionOwner trickle({.text = text, .part = text.size() / 40 + 1, .pause = milliseconds(300)});
  int frames_during_the_read = 0;
  bool held = false;
  win.until(
      [&] {
        const int parts = trickle.parts_sent();
        if (parts > 0 && parts < 40) ++frames_during_the_read;
        return server_saw("cut-text " + text);
      },
      seconds(60), &held);
  EXPECT_TRUE(held);
  EXPECT_GE(trickle.parts_sent(), 40);
  EXPECT_GE(frames_during_the_read, 3) << "a frame waited for the whole read";
}

}  // namespace
}  // namespace vt::app
