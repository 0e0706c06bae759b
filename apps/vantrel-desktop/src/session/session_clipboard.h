#pragma once
// The clipboard of a session window kept in step with the remote computer's.
// Every session window has its own `ClipboardSync` over the App's one local
// clipboard (this PC's X11 clipboard). One logic serves both session kinds;
// each kind only says how content goes out (`ClipboardOutlet`, built with
// its input adapter in session/input_adapters.h) and takes in what its
// remote side sent (in its session file):
// - host session: the frame engine polls the local clipboard every 300 ms
//   once the stream started (`send_local_clipboard`: text as ClipboardText,
//   a picture as ClipboardImage); what the host sent is written by
//   `apply_host_clipboard` (session/host_session.h);
// - VNC session: session control polls every 300 ms while connected
//   (`poll_vnc_clipboard`: text only, a picture is dropped); the server's cut
//   text goes to `apply_vnc_cut_text` (session/vnc_session.h).
// "Paste this PC's clipboard" starts a read (`start_clipboard_paste`); the
// frame that finds it finished sends the content and the paste keystroke.
//
// All of it runs on the window's thread and never waits on another program:
// the local clipboard is read and written on the clipboard's own thread and
// the results are taken in later frames (the clipboard asks for a frame when
// one is waiting).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/remote_input.h"
#include "session/view_state.h"
#include "vt/base/repaint.h"
#include "vt/platform/clipboard_sync.h"

namespace vt::app {

// A sync state over the App's clipboard, starting from its current change
// counter (what is on the clipboard already is not sent); none without one.
// `repaint` asks for the frame that takes a finished read or write.
std::optional<platform::ClipboardSync> session_clipboard(const std::shared_ptr<platform::ClipboardBackend>& clipboard,
                                                         bool enabled, const base::RepaintHook& repaint = nullptr);

// How one session kind sends this PC's clipboard.
struct ClipboardOutlet {
  bool pictures = false;  // pictures go out too (the own protocol); else text only
  // New local content for the remote clipboard.
  std::function<void(platform::ClipboardContent)> sync;
  // "Paste this PC's clipboard": the content, then the remote paste keystroke.
  std::function<void(platform::ClipboardContent)> paste;
};

inline constexpr std::chrono::milliseconds kClipboardPollInterval{300};

// Whether the 300 ms poll is due (the time is taken as 0 when the clock went
// back); when it is, `last_poll` becomes `now`.
bool clipboard_poll_due(Clock::time_point& last_poll, Clock::time_point now);
// Polls the local clipboard; new content of a kind the outlet takes goes out.
void send_polled_clipboard(platform::ClipboardSync& sync, const ClipboardOutlet& out);
// A finished paste read of a kind the outlet takes goes out.
void send_finished_paste(platform::ClipboardSync& sync, const ClipboardOutlet& out);
// Starts the paste read; nothing without a clipboard.
void start_clipboard_paste(std::optional<platform::ClipboardSync>& sync);

// The paste keystroke: Control+V toward Windows, Command+V elsewhere.
Shortcut paste_shortcut(bool windows);

// The keystroke of a shortcut (modifiers down, key down and up, modifiers
// up) through the session's input adapter, which sends only what the
// session may send.
void send_combo(RemoteInput& out, const Shortcut& shortcut);

}  // namespace vt::app
