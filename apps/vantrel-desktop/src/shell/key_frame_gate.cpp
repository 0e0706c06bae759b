#include "shell/key_frame_gate.h"

namespace vt::app {
namespace {

enum class KeyRole { Other, Read, Shift, Command };

// What the widgets make of a key: the keys ImGui's back end maps (editing,
// moving, Enter, Escape; Space only drives keyboard navigation, which the
// window doesn't use) and the shortcut letters with Ctrl or the system key.
// Shift changes what those keys do; Ctrl, Alt and the system key also make a
// text field drop typed text.
KeyRole role(SDL_Scancode code, uint16_t mods) {
  switch (code) {
    case SDL_SCANCODE_TAB:
    case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_UP:
    case SDL_SCANCODE_DOWN:
    case SDL_SCANCODE_PAGEUP:
    case SDL_SCANCODE_PAGEDOWN:
    case SDL_SCANCODE_HOME:
    case SDL_SCANCODE_END:
    case SDL_SCANCODE_INSERT:
    case SDL_SCANCODE_DELETE:
    case SDL_SCANCODE_BACKSPACE:
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_ESCAPE:
    case SDL_SCANCODE_KP_ENTER:
      return KeyRole::Read;
    case SDL_SCANCODE_A:
    case SDL_SCANCODE_C:
    case SDL_SCANCODE_V:
    case SDL_SCANCODE_X:
    case SDL_SCANCODE_Y:
    case SDL_SCANCODE_Z:
      return (mods & (KMOD_CTRL | KMOD_GUI)) != 0 ? KeyRole::Read : KeyRole::Other;
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
      return KeyRole::Shift;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
    case SDL_SCANCODE_LGUI:
    case SDL_SCANCODE_RGUI:
      return KeyRole::Command;
    default:
      return KeyRole::Other;
  }
}

}  // namespace

bool KeyFrameGate::admit(const SDL_Event& e) {
  if (!is_keyboard_event(e)) return true;
  if (holding_) return false;
  // The field that Tab moved to takes the focus in this frame and ignores
  // what is typed or pressed in it: only releases go in.
  if (after_tab_ && e.type != SDL_KEYUP) return !(holding_ = true);
  if (e.type == SDL_TEXTINPUT) {
    // A field takes the frame's text before its keys: text typed after Enter
    // or Backspace waits for the frame after that key.
    if (acted_) return !(holding_ = true);
    typed_ = true;
    return true;
  }
  if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) return true;
  const SDL_Scancode code = e.key.keysym.scancode;
  if (code < 0 || code >= kKeys) return true;
  const bool down = e.type == SDL_KEYDOWN;
  // A repeat, or a release of a key the frame never saw go down, changes
  // nothing the widgets read.
  if (down_[code] == down) return true;
  KeyRole r = role(code, e.key.keysym.mod);
  if (!down && read_[code]) r = KeyRole::Read;
  // A modifier may change any number of times before such a press: the
  // press takes the modifiers of its own moment, which are the frame's.
  const bool wait = (r == KeyRole::Read && changed_[code]) || (r == KeyRole::Shift && acted_) ||
                    (r == KeyRole::Command && (acted_ || typed_));
  if (wait) return !(holding_ = true);
  down_[code] = down;
  if (r == KeyRole::Other) return true;
  changed_[code] = true;
  read_[code] = down && r == KeyRole::Read;
  if (down && r == KeyRole::Read) acted_ = true;
  if (down && code == SDL_SCANCODE_TAB) tabbed_ = true;
  return true;
}

void KeyFrameGate::next_frame() {
  changed_.reset();
  after_tab_ = tabbed_;
  acted_ = typed_ = holding_ = tabbed_ = false;
}

}  // namespace vt::app
