// A window resized from outside the moment it appears (a window manager or a
// script that sizes windows after they map, a quick maximise, a restored
// size) shows the whole window in the new layout, with no input after the
// resize: the library, a VNC session (vt-fake-vnc) and a host session (the
// Selka test host). What the screen shows is read from the X server's root
// window, not from GL, and compared with the frame the window draws at its
// new size.
//
// The window opens on a display of the test's own under openbox, as on a
// user's desktop, and xdotool resizes it before its first frame: after its
// GL context was bound at the opening and before the frame loop runs, the
// order in which the frame's layout is newer than the buffer the driver
// took for it.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/window.h"
#include "fake_vnc_server.h"
#include "selka_host_process.h"
#include "support/peers.h"
#include "views/vnc_view.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"
#include "vt/gui_testing/xvfb.h"

namespace vt::app {
namespace {

using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// How many pixels of the screen's picture of the window differ from the same
// pixels of `drawn` (the window's own frame, window pixels).
int64_t pixels_differing(const gui_testing::WindowOnScreen& screen, const RgbaPicture& drawn) {
  int64_t differ = 0;
  for (uint64_t y = 0; y < screen.picture.height; ++y) {
    for (uint64_t x = 0; x < screen.picture.width; ++x) {
      const uint64_t wx = x + static_cast<uint64_t>(screen.x), wy = y + static_cast<uint64_t>(screen.y);
      if (wx >= drawn.width || wy >= drawn.height) {
        ++differ;
        continue;
      }
      const uint8_t* a = &screen.picture.pixels[(y * screen.picture.width + x) * 4];
      const uint8_t* b = &drawn.pixels[(wy * drawn.width + wx) * 4];
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++differ;
    }
  }
  return differ;
}

struct View {
  std::string name;
  Options options;
  // Holds once the view's content is there without a frame (a session's
  // first picture, the pairing code): the first frame then shows it, as when
  // a server answers faster than the window starts.
  std::function<bool(App&)> ready;
};

TEST(WindowResizeGui, ResizedAsItAppearsTheScreenShowsTheWholeNewLayout) {
  for (const char* program : {"openbox", "xdotool", "xprop"}) {
    if (!rfb::test::have_program(program)) GTEST_SKIP() << "no " << program;
  }
  struct SharedDisplayAfter {
    ~SharedDisplayAfter() { gui_testing::XvfbDisplay::shared().make_current(); }
  } shared_display_after;  // the tests that follow find the process's display
  gui_testing::XvfbDisplay screen({1920, 1080, 96});
  auto wm = rfb::test::Process::start({"openbox", "--sm-disable"}, rfb::test::temp_dir() + "/openbox.log");
  ASSERT_TRUE(rfb::test::eventually([] {
    const auto out = rfb::test::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return out && out->find("window id") != std::string::npos;
  })) << "openbox did not start";
  // The pointer rests off the window: its motion would draw a new frame.
  ASSERT_TRUE(rfb::test::run({"xdotool", "mousemove", "1919", "1079"}));

  vt::testing::FakeVncOptions vnc;
  vnc.test_pattern = true;
  vnc.width = 640;
  vnc.height = 400;
  vt::testing::FakeVncServer vnc_server(vnc);
  client::testing::SelkaHostProcess host({"--unpaired", "--video", "still", "--size", "640x360"});
  ASSERT_TRUE(host.running());

  Options library;
  library.ephemeral = true;
  library.demo = true;
  Options vnc_session;
  vnc_session.ephemeral = true;
  vnc_session.vnc = "127.0.0.1:" + std::to_string(vnc_server.port());
  Options host_session;
  host_session.ephemeral = true;
  host_session.connect = host.endpoint();
  const View views[] = {
      {"library", library, [](App&) { return true; }},
      {"VNC session", vnc_session,
       [](App& app) {
         VncSessionWindow* w = app.sessions ? app.sessions->vnc() : nullptr;
         return w != nullptr && w->session && w->session->shared->lock()->updates > 0;
       }},
      {"host session", host_session, [&](App&) { return !host.lines_with("pairing ").empty(); }},
  };
  // Larger than the window opens (1280 x 800), and on the screen from where it opens.
  constexpr int kWidth = 1560, kHeight = 900;

  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    gui_testing::AppDriver d(view.options, {1280, 800, 1.0f, true, &screen});
    WindowShell& shell = d.shell();
    ASSERT_TRUE(rfb::test::eventually([&] { return view.ready(d.app()); })) << "the view's content never came";

    const auto window = gui_testing::x11_window(shell.window());
    ASSERT_TRUE(window);
    ASSERT_TRUE(rfb::test::run(
        {"xdotool", "windowsize", std::to_string(*window), std::to_string(kWidth), std::to_string(kHeight)}));
    // SDL has the new size before the first frame is laid out (its events
    // wait in the queue for the frame loop).
    ASSERT_TRUE(rfb::test::eventually([&] {
      SDL_PumpEvents();
      int w = 0, h = 0;
      SDL_GetWindowSize(shell.window(), &w, &h);
      return w == kWidth && h == kHeight;
    })) << "the window was not resized";

    // The program's own loop, without input, until it has nothing more to
    // draw: two frames in a row built but not rendered.
    int unchanged_in_a_row = 0;
    uint64_t rendered = shell.frames_rendered();
    const auto end = SteadyClock::now() + seconds(60);
    FrameObserver observer;
    observer.ends = [&] {
      unchanged_in_a_row = shell.frames_rendered() == rendered ? unchanged_in_a_row + 1 : 0;
      rendered = shell.frames_rendered();
    };
    run_frame_loop(shell, d.app(), [&] { return unchanged_in_a_row < 2 && SteadyClock::now() < end; }, observer);
    ASSERT_GE(unchanged_in_a_row, 2) << "the window kept drawing";

    const auto on_screen = gui_testing::grab_window(shell.window());
    ASSERT_TRUE(on_screen) << "the screen could not be read";
    const RgbaPicture drawn = d.read_back();
    ASSERT_EQ(drawn.width, uint64_t{kWidth});
    ASSERT_EQ(drawn.height, uint64_t{kHeight});
    const int64_t area = static_cast<int64_t>(on_screen->picture.width * on_screen->picture.height);
    EXPECT_GT(area, int64_t{kWidth} * kHeight * 9 / 10) << "the window is mostly off the screen";
    // The whole window in the new layout: the screen shows the frame drawn at
    // the new size (a frame cut to the old size leaves a quarter of the window
    // unpainted and the rest shifted up). A session's status may change a few
    // pixels between the two.
    EXPECT_LE(pixels_differing(*on_screen, drawn), area / 100)
        << fmt::format("{} of {} pixels differ", pixels_differing(*on_screen, drawn), area);
  }
}

}  // namespace
}  // namespace vt::app
