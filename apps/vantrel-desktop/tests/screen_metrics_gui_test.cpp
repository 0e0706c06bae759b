// The work area and DPI read from real X servers, and the window size they give.
#include <gtest/gtest.h>

#include <SDL.h>

#include "app/app.h"
#include "app/window.h"
#include "shell/window_shell.h"
#include "shell/window_size.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/platform/screen.h"

namespace vt::app {
namespace {

TEST(ScreenMetricsGui, WorkAreaAndDpiOfTheXServer) {
  struct Case {
    gui_testing::ScreenSpec screen;
    LogicalSize window;
  };
  const Case cases[] = {
      {{1920, 1080, 96}, {1280, 800}},
      {{1366, 768, 96}, {0.9f * 1366.0f, 0.9f * 768.0f - 40.0f}},
      {{3840, 2160, 192}, {1280, 800}},
      {{2560, 1440, 192}, {1152, 608}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen.width);
    gui_testing::XvfbDisplay x(c.screen);
    ASSERT_TRUE(init_video());
    const platform::ScreenMetrics m = platform::primary_screen_metrics();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ASSERT_TRUE(m.work_area);
    EXPECT_EQ(*m.work_area, (platform::WorkArea{0, 0, c.screen.width, c.screen.height}));
    EXPECT_FLOAT_EQ(m.dpi, static_cast<float>(c.screen.dpi));
    const LogicalSize size = initial_window_size(m);
    EXPECT_FLOAT_EQ(size.width, c.window.width);
    EXPECT_FLOAT_EQ(size.height, c.window.height);
  }
}

// A host session asks the host for the size of the monitor that shows the
// window, in pixels, whatever the window's own size.
TEST(ScreenMetricsGui, HostSessionViewportIsTheMonitorSize) {
  gui_testing::XvfbDisplay x({1366, 768, 96});
  x.make_current();
  auto shell = WindowShell::open(ShellConfig{.width = 640, .height = 400});
  ASSERT_TRUE(shell) << start_error_text(Language::English, shell.error());
  App app;
  app.shell = shell->get();
  install_session_control(app);
  EXPECT_EQ(app.sessions->seams().viewport(), (client::Viewport{1366, 768}));
  app.sessions.reset();
  shell->reset();
}

}  // namespace
}  // namespace vt::app
