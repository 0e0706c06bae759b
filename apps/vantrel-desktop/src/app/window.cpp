// Window start: language, size from the screen, icon, the window shell, the
// App and the frame loop.
#include "app/window.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/app.h"
#include "app/app_icon.h"
#include "app/frame_engine.h"
#include "shell/frame_pacer.h"
#include "shell/window_size.h"
#include "text/language.h"
#include "text/text_tables.h"
#include "vt/base/console_out.h"
#include "vt/platform/console.h"

namespace vt::app {
namespace {

// An error box with no parent window; whether it could be shown is ignored.
void show_message_box(const StartFailureNotice& notice) {
  (void)SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, notice.title.c_str(), notice.text.c_str(), nullptr);
}

// The key's text with the system's own text in its "{}"; without one, the
// key's " ({})" is left out.
std::string with_detail(Language language, UiText key, std::string_view detail) {
  if (!detail.empty()) return tr_fill(language, key, {detail});
  std::string text(tr(language, key));
  // Example: with an empty detail, a text "X ({})" becomes "X"; five is the length of " ({})".
  if (const auto at = text.find(" ({})"); at != std::string::npos) text.erase(at, 5);
  return text;
}

// The graphics driver is to blame, and another driver or computer helps.
bool graphics_at_fault(StartError::Kind kind) {
  using Kind = StartError::Kind;
  // Only the four OpenGL kinds count; display, video, window, input and renderer failures get no
  // graphics advice.
  return kind == Kind::NoGlContext || kind == Kind::GlTooOld || kind == Kind::GlContextUnusable ||
         kind == Kind::GlFunctionMissing;
}

}  // namespace

std::string start_error_text(Language language, const StartError& error) {
  using Kind = StartError::Kind;
  switch (error.kind) {
    case Kind::NoDisplay: return std::string(tr(language, UiText::StartNoDisplay));
    case Kind::DisplayNotSet: return std::string(tr(language, UiText::StartDisplayNotSet));
    case Kind::VideoUnavailable: return with_detail(language, UiText::StartVideoUnavailable, error.detail);
    case Kind::WindowNotMade: return with_detail(language, UiText::StartWindowNotMade, error.detail);
    case Kind::NoGlContext: return with_detail(language, UiText::StartNoGlContext, error.detail);
    case Kind::GlTooOld:
      // No version at all means no GL was offered; with a version but no renderer name, the
      // shorter text is used.
      if (error.gl_version.empty()) return std::string(tr(language, UiText::StartGlNotOffered));
      if (error.gl_renderer.empty()) return tr_fill(language, UiText::StartGlTooOldVersion, {error.gl_version});
      return tr_fill(language, UiText::StartGlTooOld, {error.gl_version, error.gl_renderer});
    case Kind::GlContextUnusable: return with_detail(language, UiText::StartGlContextUnusable, error.detail);
    case Kind::GlFunctionMissing: return tr_fill(language, UiText::StartGlFunctionMissing, {error.detail});
    case Kind::InputUnavailable: return std::string(tr(language, UiText::StartInputUnavailable));
    // RendererUnavailable, and any value outside the listed kinds, reach the return after the
    // switch.
    case Kind::RendererUnavailable: break;
  }
  return std::string(tr(language, UiText::StartRendererUnavailable));
}

StartFailureNotice start_failure_notice(Language language, const StartError& error) {
  std::string text = tr_fill(language, UiText::WindowCantStart, {start_error_text(language, error)});
  if (graphics_at_fault(error.kind)) {
    text += "\n\n";
    text += tr(language, UiText::WindowGraphicsAdvice);
  }
  return StartFailureNotice{std::string(tr(language, UiText::WindowCantStartTitle)), std::move(text)};
}

int report_start_failure(Language language, const StartError& error, bool error_seen,
                         const std::function<void(const StartFailureNotice&)>& show) {
  (void)base::write_text(stderr, "Vantrel: " + start_error_text(Language::English, error) + "\n");
  std::fflush(stderr);
  // The box is shown only when standard error reaches nobody; the exit code is 1 either way.
  if (!error_seen) show(start_failure_notice(language, error));
  return 1;
}

std::optional<std::chrono::milliseconds> frame_wait(const App& app, const WindowShell& shell) {
  const auto session = std::chrono::duration_cast<std::chrono::milliseconds>(kSessionRepaintInterval);
  std::optional<std::chrono::milliseconds> wait = shell.requested_wait();
  if (app.sessions && (app.sessions->host() != nullptr || app.sessions->vnc() != nullptr)) {
    // With a session, the wait is capped at the repaint interval; a shorter request from the
    // shell, such as zero, still wins.
    return std::min(wait.value_or(session), session);
  }
  // This runs after the frame, so the hover and typing state is that of the frame just built.
  if (ImGui::IsAnyItemHovered() || ImGui::IsAnyItemActive() || ImGui::GetIO().WantTextInput) {
    wait = std::min(wait.value_or(session), session);
  }
  // nullopt means no limit of its own; run_frame_loop then waits up to kLongestWait.
  return wait;
}

void run_frame_loop(WindowShell& shell, App& app, const std::function<bool()>& keep_going,
                    const FrameObserver& observer) {
  constexpr int kSettleFrames = 3;
  // Waiting has no end of its own, but a wake-up that got lost (a signal
  // interrupting the wait) must not leave the window behind for good: the
  // idle window looks again after this long (a frame that is built, seldom
  // rendered).
  constexpr std::chrono::milliseconds kLongestWait{10'000};
  // Starting at kSettleFrames makes the first three frames run without waiting for events.
  int busy_frames = kSettleFrames;
  std::optional<std::chrono::milliseconds> wait;
  FramePacer pacer(shell.refresh_interval());
  while (!shell.quit_requested() && (!keep_going || keep_going())) {
    // Example: a requested wait of 0 becomes 1 ms and none becomes 10 000 ms; while frames are
    // busy the wait is 0 regardless.
    const auto limit = std::clamp(wait.value_or(kLongestWait), std::chrono::milliseconds(1), kLongestWait);
    const int wait_ms = busy_frames > 0 ? 0 : static_cast<int>(limit.count());
    // Any event restarts the three-frame settle count.
    if (shell.pump_events(wait_ms)) busy_frames = kSettleFrames;
    if (shell.quit_requested()) break;
    // However fast the wake-ups come (a server ringing the bell without end,
    // the pointer's motion), a frame is built at most once a refresh of the
    // display; what arrives meanwhile goes into that frame.
    pacer.set_interval(shell.refresh_interval());
    if (const auto pause = pacer.wait(std::chrono::steady_clock::now()); pause.count() > 0) {
      // The pause is rounded up to whole milliseconds (0.4 ms waits 1 ms), so the pacer's interval
      // is not undercut.
      SDL_Delay(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
      // Events that arrived during the delay go into this frame.
      if (shell.pump_events(0)) busy_frames = kSettleFrames;
      if (shell.quit_requested()) break;
    }
    pacer.started(std::chrono::steady_clock::now());
    if (observer.begins) observer.begins();
    shell.begin_frame();
    app.update();
    shell.end_frame();
    if (observer.ends) observer.ends();
    // Computed after end_frame, so the shell's requested wait and ImGui's state reflect this
    // frame.
    wait = frame_wait(app, shell);
    if (busy_frames > 0) --busy_frames;
  }
}

int run_gui(Options options) {
  const Language language = choose_language(options.lang);
  auto fail = [&](const StartError& error) {
    return report_start_failure(language, error, platform::standard_error_reaches_someone(), show_message_box);
  };
  // A video start failure returns before any window is made.
  if (auto video = init_video(); !video) return fail(video.error());
  const platform::ScreenMetrics screen = platform::primary_screen_metrics();
  const LogicalSize size = initial_window_size(screen);
  ShellConfig config;
  config.title = "Vantrel";
  config.width = size.width;
  config.height = size.height;
  config.min_width = kMinWindowSize.width;
  config.min_height = kMinWindowSize.height;
  config.fullscreen = options.fullscreen;
  // Example: a 144 dpi screen gives scale 1.5; 96 dpi gives 1.
  config.scale = screen.dpi / 96.0f;
  // An icon that fails to decode leaves the window without one.
  if (auto icon = png::decode_png_rgba(app_icon_png())) config.icon = std::move(*icon);

  int code = 0;
  {
    auto shell = WindowShell::open(config);
    if (!shell) {
      code = fail(shell.error());
    } else if (auto app = create_app(**shell, std::move(options), language); !app) {
      code = fail(app.error());
    } else {
      // on_exit runs only after the loop ends normally, not on start failures.
      run_frame_loop(**shell, **app);
      (*app)->on_exit();
    }
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return code;
}

int run_window(const Options& options) { return run_gui(options); }

}  // namespace vt::app
