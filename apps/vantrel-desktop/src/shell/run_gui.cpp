// Window start: language, size from the screen, icon, the host, the App and
// the frame loop.
#include <cstdio>

#include "app/app.h"
#include "app/app_icon.h"
#include "app/window_size.h"
#include "language.h"
#include "window.h"

namespace vt::app {
namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "Vantrel: %s\n", why.c_str());
  return 1;
}

}  // namespace

int run_gui(Options options) {
  const Language language = choose_language(options.lang);
  if (auto video = init_video(); !video) return fail(video.error());
  const platform::ScreenMetrics screen = platform::primary_screen_metrics();
  const LogicalSize size = initial_window_size(screen);
  HostConfig config;
  config.title = "Vantrel";
  config.width = size.width;
  config.height = size.height;
  config.min_width = kMinWindowSize.width;
  config.min_height = kMinWindowSize.height;
  config.fullscreen = options.fullscreen;
  config.scale = screen.dpi / 96.0f;
  if (auto icon = decode_png_rgba(app_icon_png())) config.icon = std::move(*icon);

  int code = 0;
  {
    auto host = GuiHost::open(config);
    if (!host) {
      code = fail(host.error());
    } else if (auto app = create_app(**host, std::move(options), language); !app) {
      code = fail(app.error());
    } else {
      int busy_frames = 3;
      while (!(*host)->quit_requested()) {
        // Idle: wait for input or a repaint request, drawing at least twice a
        // second; after input, a few frames more let hover states settle.
        if ((*host)->pump_events(busy_frames > 0 ? 0 : 500)) busy_frames = 3;
        if ((*host)->quit_requested()) break;
        (*host)->begin_frame();
        (*app)->update();
        (*host)->end_frame();
        if (busy_frames > 0) --busy_frames;
      }
      (*app)->on_exit();
    }
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return code;
}


}  // namespace vt::app
