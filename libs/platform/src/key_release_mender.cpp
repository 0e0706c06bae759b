#include "key_release_mender.h"

namespace vt::platform {

void KeyReleaseMender::expect(uint32_t keycode, SDL_Scancode code) {
  if (keycode < kKeycodes && scancode_of_[keycode] == SDL_SCANCODE_UNKNOWN) scancode_of_[keycode] = code;
}

void KeyReleaseMender::raw_key(uint32_t keycode, bool pressed) {
  if (keycode >= kKeycodes) return;
  if (pressed) {
    raw_press_ = keycode;
    return;
  }
  // Only a key known to be down can have its release held back.
  const SDL_Scancode code = scancode_of_[keycode];
  if (code != SDL_SCANCODE_UNKNOWN && down_[code]) released_ = code;
  // A key whose press came without a raw event (an input method took it: a
  // dead key, the key that ends a composition) is learnt from its release.
  if (code == SDL_SCANCODE_UNKNOWN) raw_release_ = keycode;
}

KeyReleaseMender::Verdict KeyReleaseMender::next_event(const SDL_Event& e) {
  Verdict v;
  const bool key = e.type == SDL_KEYDOWN || e.type == SDL_KEYUP;
  const SDL_Scancode code = key ? e.key.keysym.scancode : SDL_SCANCODE_UNKNOWN;
  const bool known = key && code > SDL_SCANCODE_UNKNOWN && code < SDL_NUM_SCANCODES;
  if (released_ != SDL_SCANCODE_UNKNOWN) {
    const SDL_Scancode held = released_;
    released_ = SDL_SCANCODE_UNKNOWN;
    if (e.type != SDL_KEYUP || code != held) {
      v.release_first = held;
      down_[held] = false;
      mended_[held] = true;
    }
  }
  const uint32_t pressed_keycode = raw_press_;
  raw_press_ = kNoKeycode;
  const uint32_t released_keycode = raw_release_;
  raw_release_ = kNoKeycode;
  if (!known) return v;
  if (e.type == SDL_KEYUP && released_keycode != kNoKeycode) scancode_of_[released_keycode] = code;
  if (e.type == SDL_KEYDOWN) {
    if (pressed_keycode != kNoKeycode) scancode_of_[pressed_keycode] = code;
    if (mended_[code]) {
      mended_[code] = false;
      v.action = Verdict::Action::NewPress;
    }
    down_[code] = true;
  } else {
    if (mended_[code]) {
      mended_[code] = false;
      v.action = Verdict::Action::Drop;
    }
    down_[code] = false;
  }
  return v;
}

}  // namespace vt::platform
