#pragma once
// The clipboard of a session window kept in step with the remote computer's.
// Every session window has its own `ClipboardSync` over the App's one local
// clipboard (this PC's X11 clipboard); the functions here move content
// between that sync state and the session:
// - host session: the frame engine polls the local clipboard every 300 ms
//   once the stream started (`send_local_clipboard`: text as ClipboardText, a
//   picture as ClipboardImage) and writes what the host sent
//   (`apply_host_clipboard`);
// - VNC session: the VNC view polls every 300 ms while connected
//   (`poll_vnc_clipboard`: text only, a picture is dropped) and hands the
//   server's cut text to `apply_vnc_cut_text`.
// All of it runs on the window's thread.
#include <memory>
#include <optional>
#include <string>

#include "app/active_session.h"
#include "vt/platform/clipboard_sync.h"

namespace vt::app {

// A sync state over the App's clipboard, starting from its current change
// counter (what is on the clipboard already is not sent); none without one.
std::optional<platform::ClipboardSync> session_clipboard(const std::shared_ptr<platform::ClipboardBackend>& clipboard,
                                                         bool enabled);

// Host session: new local content to the host; nothing new sends nothing.
void send_local_clipboard(HostSessionWindow& window);

// Host session: writes the content the host sent (`incoming_clipboard`, in
// arrival order) to the local clipboard and empties the list.
void apply_host_clipboard(HostSessionWindow& window);

// VNC session: when at least 300 ms passed since the last poll (the time is
// taken as 0 when the clock went back), polls the local clipboard and sends
// new text to the server; a picture is dropped. The view calls it every
// frame while the session is connected and not closed.
void poll_vnc_clipboard(VncSessionWindow& window, Clock::time_point now);

// VNC session: the server's cut text to the local clipboard.
void apply_vnc_cut_text(VncSessionWindow& window, std::string text);

// VNC session, "Paste this PC's clipboard": the text on the local clipboard
// when it holds 1 to 8 MiB of text; none for a picture, nothing or too much.
std::optional<std::string> vnc_paste_text(const VncSessionWindow& window);

}  // namespace vt::app
