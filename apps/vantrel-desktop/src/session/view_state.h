#pragma once
// What every session window keeps for its view, whatever the protocol: the
// state the view driver works on between frames (`SessionViewState`, the
// base of both session records) and what the view asks of the App after a
// frame (`SessionViewAction`).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input/key_mapping.h"
#include "input/view_transform.h"
#include "text/text_tables.h"
#include "vt/platform/clipboard_sync.h"

namespace vt::app {

using Clock = std::chrono::steady_clock;

// A message over the picture, shown for a while from `since`.
struct Banner {
  std::string text;
  Clock::time_point since;
};

// The session menu's commands.
struct Shortcut {
  std::vector<uint32_t> modifiers;  // keysyms, pressed in this order
  uint32_t key = 0;
  UiText label = UiText::SessionMenu;
};
struct SessionAction {
  struct SelectDisplay { uint32_t id = 0; };
  struct FitFrontWindow {};
  struct PrivacyMode { bool on = false; };
  struct Sound { bool on = false; };
  struct SyncClipboard { bool on = false; };
  struct PastePcClipboard {};
  struct ShortcutKeys { Shortcut shortcut; };
  struct ShowStatistics { bool on = false; };
  std::variant<SelectDisplay, FitFrontWindow, PrivacyMode, Sound, SyncClipboard, PastePcClipboard, ShortcutKeys,
               ShowStatistics>
      value;
};

// What a session view returns (at most one a frame), whatever the protocol.
// `SignIn` comes only from the VNC sign-in form.
struct SessionViewAction {
  struct Disconnect {};
  struct Reconnect {};
  struct WakeAndReconnect {};
  struct ToggleFullScreen {};
  struct SignIn {
    std::string username;
    std::string password;
    bool remember = false;
  };
  std::variant<Disconnect, Reconnect, WakeAndReconnect, ToggleFullScreen, SignIn, SessionAction> value;
};

// The view's state of one session window, shared by both protocols' records.
struct SessionViewState {
  std::optional<std::string> closed_text;  // set: the session is over
  std::optional<Banner> banner;
  bool view_only = false;             // nothing is sent to the remote computer
  bool swap_control_command = false;  // Control and Command exchanged on the way out
  bool sync_clipboard = true;
  bool show_statistics = false;
  // The exchange with this PC's clipboard (none when the App has none) and
  // its last poll (session/session_clipboard.h). Its enabled flag follows
  // `sync_clipboard`; the view shows its write errors.
  std::optional<platform::ClipboardSync> clipboard_sync;
  Clock::time_point last_clipboard_poll{};
  // Between frames.
  ViewTransform view_transform;
  PointerState pointer;
  keys::KeyState keys;  // keys held on the remote side
  bool toolbar_visible = true;
  bool had_focus = true;
};

}  // namespace vt::app
