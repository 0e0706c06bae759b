#pragma once
// The keyboard capture of session windows. Every key of the program's own
// window, taken from SDL's event stream as it arrives, is turned into the
// set-1 scancode a PC keyboard sends for it and queued with its up/down
// state, while capture is on and the window has the keyboard focus. While
// swallowing is on the window also grabs the keyboard (SDL's keyboard grab,
// an X11 keyboard grab here), so the desktop's own shortcuts (Super, Alt+Tab)
// reach the window instead of the desktop. The queue is process-wide; each
// queued key asks the window for a repaint.
//
// On Windows the keys come from the process's low-level keyboard hook
// (WH_KEYBOARD_LL) instead: it sees every physical key while a window of this
// program is in the foreground, keys other programs inject excepted, and
// swallowing is the hook keeping the key from the system and other programs.
// The hook runs on the thread that installed it, inside its message loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vt::platform {

struct HookKeyEvent {
  uint16_t scancode = 0;  // set-1; extended keys carry 0xE0 in the high byte
  bool pressed = false;   // key-down (also auto-repeat) or key-up
  bool altgr_ctrl = false;  // the synthetic left Ctrl Windows sends with AltGr (never on X11)
  bool operator==(const HookKeyEvent&) const = default;
};

// The set-1 scancode of an SDL scancode (SDL_Scancode value), none for keys
// a PC keyboard does not have.
std::optional<uint16_t> set1_from_sdl_scancode(int sdl_scancode);

// Keeps the key stream installed; dropping it removes it.
class KeyboardHookGuard {
 public:
  KeyboardHookGuard() = default;
  explicit KeyboardHookGuard(bool installed) : installed_(installed) {}
  KeyboardHookGuard(KeyboardHookGuard&& other) noexcept : installed_(other.installed_) { other.installed_ = false; }
  KeyboardHookGuard& operator=(KeyboardHookGuard&& other) noexcept;
  KeyboardHookGuard(const KeyboardHookGuard&) = delete;
  KeyboardHookGuard& operator=(const KeyboardHookGuard&) = delete;
  ~KeyboardHookGuard();
  bool installed() const { return installed_; }

 private:
  bool installed_ = false;
};

// Stores `waker` as the repaint request (replacing an earlier one) and
// watches SDL's event stream for keys (on Windows: installs the keyboard
// hook, whatever SDL's state; the guard is empty when that fails). SDL's event system must be
// initialised; otherwise the guard is empty and no key is ever captured.
// Several guards share one watch: each key is queued once. Window thread.
KeyboardHookGuard install_keyboard_hook(std::function<void()> waker);

// Capture on: keys are queued, and swallowing (the keyboard grab) follows
// `swallow`. Capture off: swallowing ends and the queue is emptied.
// Window thread.
void set_key_capture(bool capture, bool swallow);

// Every queued key in arrival order; the queue is left empty.
std::vector<HookKeyEvent> take_hook_events();

// One key of the window's stream (what the SDL watch calls): queued when
// capture is on and `window_focused`, then the waker is called. Returns
// whether it was queued.
bool offer_key(int sdl_scancode, bool pressed, bool window_focused);

}  // namespace vt::platform
