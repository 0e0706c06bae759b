#pragma once
// Dear ImGui (1.86) reads the keyboard once a frame: one up/down state per key
// (io.KeysDown), one state per modifier, and the frame's typed text, which a
// text field takes before it looks at the keys. A press and its release that
// reach the same frame never show as pressed, and text typed after Enter or
// Backspace would be applied before it. People and their tools send such
// bursts: a password manager types the password and Enter at once, a fast
// typist presses Backspace three times within one refresh.
//
// The gate decides, event by event in arrival order, whether a keyboard event
// can still go into the frame being gathered without changing what an earlier
// one means. The first that can't waits for the next frame, and so does every
// later keyboard event (they keep their order); the window shell hands them
// to the next frame without waiting for another event. Only what the widgets
// act on costs a frame:
//   - a second change of the same key in one frame (a release whose press came
//     in this frame, a press after a release), for the keys the widgets read:
//     editing and moving keys, Enter, Escape, the shortcut letters with Ctrl;
//   - typed text after such a key was pressed in this frame;
//   - a modifier that changes after such a press (Shift+Tab stays Shift+Tab),
//     and Ctrl, Alt or the system key after typed text (a field ignores text
//     while Ctrl is down);
//   - any press or text in the frame after Tab: the field Tab moves to takes
//     the focus in that frame and ignores what it is sent meanwhile.
// Letters typed one after another share a frame, as before.
//
// Pointer events never wait (clicks latch on their own), and the remote
// session's keys take the key stream, which sees every event as it comes.
// Window thread.
#include <SDL.h>

#include <bitset>

namespace vt::app {

class KeyFrameGate {
 public:
  // Whether the event `e` may go into the frame being gathered. Only keyboard
  // events (key down or up, text, text editing) are ever refused; after the
  // first refusal every later keyboard event of the frame is refused too.
  bool admit(const SDL_Event& e);
  // A frame took the events admitted so far; the next one starts empty.
  void next_frame();

  static bool is_keyboard_event(const SDL_Event& e) {
    return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT || e.type == SDL_TEXTEDITING;
  }

 private:
  static constexpr int kKeys = SDL_NUM_SCANCODES;
  std::bitset<kKeys> down_;     // each key's state as the widgets last saw it
  std::bitset<kKeys> read_;     // the key was pressed as one the widgets read (its release counts too)
  std::bitset<kKeys> changed_;  // the key changed in the frame being gathered
  bool acted_ = false;          // a key the widgets read was pressed in this frame
  bool typed_ = false;          // text was typed in this frame
  bool holding_ = false;        // an event waits: every later one waits too
  bool tabbed_ = false;         // Tab was pressed in this frame
  bool after_tab_ = false;      // ... in the frame before this one
};

}  // namespace vt::app
