#pragma once
// The window mode, one of the four modes of the program: the window, its App
// and the frame loop; its result is the exit code.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "command_line/options.h"
#include "shell/start_error.h"
#include "text/language.h"

namespace vt::app {

class App;
class WindowShell;

int run_window(const Options& options);

// Opens the window, runs it until it closes and returns the exit code: 0, or
// 1 after `report_start_failure` when the window cannot start.
int run_gui(Options options);

// Why the window couldn't start, in `language`: one clause, the system's own
// texts (SDL's, the graphics driver's version and renderer) kept as they are.
// In English it is what standard error says after "Vantrel: ".
std::string start_error_text(Language language, const StartError& error);

// What a message box says when the window can't start: the reason and, when
// the graphics driver is to blame, what the user can do about it, in the
// user's language.
struct StartFailureNotice {
  std::string title;
  std::string text;
};
StartFailureNotice start_failure_notice(Language language, const StartError& error);

// Prints "Vantrel: {why}" on standard error (in English) and, when that
// reaches nobody (`error_seen` false: a Windows program started without a
// console), hands the notice to `show` as well (a message box). Returns the
// exit code, 1.
int report_start_failure(Language language, const StartError& error, bool error_seen,
                         const std::function<void(const StartFailureNotice&)>& show);

// How long the frame loop may wait for an event after the frame just built:
// no longer than the shell asks (`WindowShell::requested_wait`: what a frame
// asked with `request_frame_within`, such as a shown time text due to turn or
// a spinner, and zero when the next frame must be drawn at once); a session
// runs its frame (timers, clipboard, banners) at least every 500 ms; the
// library window waits 500 ms at most while the pointer rests on a widget or
// text is being typed (hover delays, the caret); none: as long as it takes.
std::optional<std::chrono::milliseconds> frame_wait(const App& app, const WindowShell& shell);

// The window's frames until it is closed or `keep_going` says no (asked
// before each wait): events, then one frame of the App, shown only when it
// changed. After input a few frames more run at once, so hover states settle;
// an idle window waits at most 10 s. A frame is built at most once a refresh
// of the display, however fast the wake-ups come.
// `observer` is told when each frame's work begins and ends (after the swap),
// for measuring the loop as it runs.
struct FrameObserver {
  std::function<void()> begins, ends;
};
void run_frame_loop(WindowShell& shell, App& app, const std::function<bool()>& keep_going = {},
                    const FrameObserver& observer = {});

}  // namespace vt::app
