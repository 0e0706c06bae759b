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
// A key that has no set-1 scancode (a keypad parenthesis, a key code a tool
// binds to a character for the moment, as xdotool does for characters off
// the layout) is queued with the keysym the system's keymap gives it at that
// moment, and a scancode of its own that pairs its press and release
// (`kKeysymKey` plus the X key code); its release names the keysym its press
// had. A key held down is queued again for every repeat the system reports,
// each a press without a release between.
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

// The high byte of the scancode of a key queued by its keysym; its low byte
// is the key's X key code.
inline constexpr uint16_t kKeysymKey = 0xF000;

struct HookKeyEvent {
  uint16_t scancode = 0;  // set-1; extended keys carry 0xE0 in the high byte; kKeysymKey | code for a keysym key
  bool pressed = false;   // key-down (also auto-repeat) or key-up
  bool altgr_ctrl = false;  // the synthetic left Ctrl Windows sends with AltGr (never on X11)
  uint32_t keysym = 0;  // a key without a set-1 scancode: its X11 keysym (never 0); else 0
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

// Every queued key in arrival order; the queue is left empty. Window thread.
std::vector<HookKeyEvent> take_hook_events();

// One key of the window's stream (what the SDL watch calls): queued when
// capture is on and `window_focused`, then the waker is called. Returns
// whether it was queued.
bool offer_key(int sdl_scancode, bool pressed, bool window_focused);

// One key of the window's stream that has no set-1 scancode, with the keysym
// of its press (`key_code`: the X key code): queued like `offer_key`, under
// the scancode kKeysymKey | key_code. A release is queued with the keysym
// the key's press had, whatever `keysym` says; a key whose press had no
// keysym (0) is not queued. Returns whether it was queued.
bool offer_keysym_key(uint8_t key_code, bool pressed, uint32_t keysym, bool window_focused);

}  // namespace vt::platform
