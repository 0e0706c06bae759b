// The releases SDL's X11 back end merges into a repeat are put back: a model
// of that back end (a release followed within 2 ms by a queued press of the
// same key is dropped, and the press then counts as a repeat) feeds the
// mender what SDL queues, and what comes out is what the X server sent.
#include "../src/key_release_mender.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <utility>
#include <vector>

namespace vt::platform {
namespace {

struct XKey {
  uint32_t keycode;
  bool pressed;
  uint32_t time;  // ms
  bool taken = false;  // a press an input method took: SDL sends it, with no raw event before
};

// X keycodes of the evdev layout and the keys' SDL scancodes.
// kFocusOut stands for the window losing the keyboard: SDL releases every
// key it holds down.
constexpr uint32_t kFocusOut = 0, kA = 38, kShift = 50, kBackspace = 22, kT = 28, kE = 26, kAcute = 21;
SDL_Scancode scancode(uint32_t keycode) {
  switch (keycode) {
    case kA: return SDL_SCANCODE_A;
    case kE: return SDL_SCANCODE_E;
    case kAcute: return SDL_SCANCODE_EQUALS;
    case kShift: return SDL_SCANCODE_LSHIFT;
    case kBackspace: return SDL_SCANCODE_BACKSPACE;
    case kT: return SDL_SCANCODE_T;
    default: return SDL_SCANCODE_UNKNOWN;
  }
}

SDL_Event key_event(bool down, SDL_Scancode code, bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = code;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

// "+A" a press, "-A" a release, "*A" a press marked as a repeat.
std::string name(const SDL_Event& e) {
  const char* sign = e.type == SDL_KEYUP ? "-" : e.key.repeat != 0 ? "*" : "+";
  return sign + std::string(SDL_GetScancodeName(e.key.keysym.scancode));
}

// What the window's queue holds after SDL's back end read `keys`, with or
// without the mender.
std::vector<std::string> queued(const std::vector<XKey>& keys, bool mend) {
  KeyReleaseMender mender;
  // As the key order starts it: each key code's scancode in an evdev keymap.
  for (const uint32_t k : {kA, kShift, kBackspace, kT, kE, kAcute}) mender.expect(k, scancode(k));
  std::vector<std::string> out;
  const auto post = [&](SDL_Event e) {
    if (!mend) {
      if (e.type != SDL_SYSWMEVENT) out.push_back(name(e));
      return;
    }
    const KeyReleaseMender::Verdict v = mender.next_event(e);
    if (v.release_first != SDL_SCANCODE_UNKNOWN) out.push_back(name(key_event(false, v.release_first)));
    if (v.action == KeyReleaseMender::Verdict::Action::Drop) return;
    if (v.action == KeyReleaseMender::Verdict::Action::NewPress) e.key.repeat = 0;
    if (e.type != SDL_SYSWMEVENT) out.push_back(name(e));
  };
  bool held[SDL_NUM_SCANCODES] = {};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const XKey& k = keys[i];
    SDL_Event raw{};
    raw.type = SDL_SYSWMEVENT;
    if (!k.taken) post(raw);
    if (k.keycode == kFocusOut) {
      for (int c = 0; c < SDL_NUM_SCANCODES; ++c) {
        if (std::exchange(held[c], false)) post(key_event(false, static_cast<SDL_Scancode>(c)));
      }
      continue;
    }
    if (mend && !k.taken) mender.raw_key(k.keycode, k.pressed);
    const SDL_Scancode code = scancode(k.keycode);
    if (k.pressed) {
      post(key_event(true, code, held[code]));
      held[code] = true;
      continue;
    }
    bool merged = false;
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      merged = merged || (keys[j].pressed && keys[j].keycode == k.keycode && keys[j].time - k.time < 2);
    }
    if (merged || !held[code]) continue;
    held[code] = false;
    post(key_event(false, code));
  }
  return out;
}

TEST(KeyReleaseMender, WhatTheServerSentComesOutWhole) {
  struct Case {
    const char* what;
    std::vector<XKey> keys;
    std::vector<std::string> merged;  // what SDL alone queues
    std::vector<std::string> mended;
  };
  const Case cases[] = {
      {"two Backspaces at once",
       {{kBackspace, true, 0}, {kBackspace, false, 0}, {kBackspace, true, 1}, {kBackspace, false, 1}},
       {"+Backspace", "*Backspace", "-Backspace"},
       {"+Backspace", "-Backspace", "+Backspace", "-Backspace"}},
      {"Shift let go between two capitals, a letter in between",
       {{kShift, true, 0}, {kT, true, 0}, {kT, false, 0}, {kShift, false, 0}, {kA, true, 0}, {kA, false, 0},
        {kShift, true, 1}, {kT, true, 1}, {kT, false, 1}, {kShift, false, 1}},
       {"+Left Shift", "+T", "+A", "-A", "*Left Shift", "*T", "-T", "-Left Shift"},
       {"+Left Shift", "+T", "-T", "-Left Shift", "+A", "-A", "+Left Shift", "+T", "-T", "-Left Shift"}},
      {"a key held: the server repeats presses alone",
       {{kA, true, 0}, {kA, true, 660}, {kA, true, 700}, {kA, false, 720}},
       {"+A", "*A", "*A", "-A"},
       {"+A", "*A", "*A", "-A"}},
      {"slow typing: SDL merges nothing",
       {{kA, true, 0}, {kA, false, 50}, {kA, true, 100}, {kA, false, 150}},
       {"+A", "-A", "+A", "-A"},
       {"+A", "-A", "+A", "-A"}},
      {"a release of a key pressed before the window had the keyboard",
       {{kA, false, 0}, {kA, true, 0}, {kA, false, 5}},
       {"+A", "-A"},
       {"+A", "-A"}},
      {"dead keys at once (German ´ e ´ a): the input method takes the presses, SDL the first release",
       {{kAcute, true, 0, true}, {kAcute, false, 0}, {kE, true, 0, true}, {kE, false, 0}, {kAcute, true, 1, true},
        {kAcute, false, 1}, {kA, true, 1, true}, {kA, false, 1}},
       {"+=", "+E", "-E", "*=", "-=", "+A", "-A"},
       {"+=", "-=", "+E", "-E", "+=", "-=", "+A", "-A"}},
      {"the focus lost before SDL's repeat came: SDL's own release is not sent again",
       {{kA, true, 0}, {kA, false, 0}, {kFocusOut, false, 0}, {kA, true, 1}, {kA, false, 1}},
       {"+A", "-A", "+A", "-A"},
       {"+A", "-A", "+A", "-A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(queued(c.keys, false), c.merged);
    EXPECT_EQ(queued(c.keys, true), c.mended);
  }
}

}  // namespace
}  // namespace vt::platform
