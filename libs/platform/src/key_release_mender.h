#pragma once
// SDL's X11 back end guesses at autorepeat: a key release followed, within
// 2 ms, by a press of the same key that is already queued is taken for a
// repeat, although SDL has asked the X server for detectable autorepeat (so
// the server sends no release at all for a key that is held). SDL drops that
// release and marks the press as a repeat. Tools type that fast (dictation,
// scripts, auto-type through XTest): "aa" then arrives as one held key, and a
// Shift released between two capitals stays down for every key typed in
// between, because SDL looks for the next press anywhere in its queue.
//
// The mender sees what SDL does not tell: the raw key events the X server
// sent, just before SDL takes them (SDL hands them out first as system
// events), then every event SDL queues after them. A raw release is followed
// at once by SDL's release of that key, unless SDL held it back; so the next
// event that is not that release shows it was held back, and the release is
// put back in its place, ahead of that event. The press SDL then marks as a
// repeat is a new press, and the release SDL may still send for a key already
// released (when the window loses the focus) is dropped.
//
// Pure logic: the platform feeds it events and carries out what it says.
// Window thread only.
#include <SDL.h>

#include <array>
#include <bitset>
#include <cstdint>

namespace vt::platform {

class KeyReleaseMender {
 public:
  // What to do with an event SDL is about to queue.
  struct Verdict {
    // A key whose release SDL held back: its release goes ahead of the event.
    SDL_Scancode release_first = SDL_SCANCODE_UNKNOWN;
    enum class Action { Keep, NewPress, Drop } action = Action::Keep;
  };

  // What SDL is expected to call a keycode until an event shows otherwise
  // (a key whose first press an input method took, and whose first release
  // SDL held back, is known so); the first expectation of a keycode counts.
  void expect(uint32_t keycode, SDL_Scancode code);
  // A key event the X server sent (its keycode), seen before SDL takes it.
  void raw_key(uint32_t keycode, bool pressed);
  // The next event SDL queues (after the raw event of the key, if any). Call
  // it for every event, raw ones included, before `raw_key` of that event.
  Verdict next_event(const SDL_Event& e);

 private:
  static constexpr uint32_t kNoKeycode = 0;
  static constexpr std::size_t kKeycodes = 256;  // X keycodes are 8 to 255
  // Each keycode's SDL scancode, learnt from SDL's press right after a raw one
  // (or its release, for a key whose press an input method took).
  std::array<SDL_Scancode, kKeycodes> scancode_of_{};
  uint32_t raw_press_ = kNoKeycode;             // a raw press whose SDL press is due next
  uint32_t raw_release_ = kNoKeycode;           // a raw release of a key not yet learnt, its SDL release due next
  SDL_Scancode released_ = SDL_SCANCODE_UNKNOWN;  // a raw release whose SDL release is due next
  std::bitset<SDL_NUM_SCANCODES> down_;    // keys down as the events passed on say
  std::bitset<SDL_NUM_SCANCODES> mended_;  // released here while SDL still holds them down
};

}  // namespace vt::platform
