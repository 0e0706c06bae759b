// Keyboard bursts that reach one frame: which events each frame gets, as the
// window shell hands them on (a refused event and every later keyboard event
// wait for the next frame, in order).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shell/key_frame_gate.h"

namespace vt::app {
namespace {

// "+Return" a press, "-Return" a release, "*BS" a repeat, "'ab" typed text;
// a press or release may carry modifiers: "+A^" (Ctrl), "+Tab$" (Shift).
SDL_Event parse(const std::string& word) {
  SDL_Event e{};
  if (word[0] == '\'') {
    e.type = SDL_TEXTINPUT;
    word.copy(e.text.text, sizeof e.text.text - 1, 1);
    return e;
  }
  e.type = word[0] == '-' ? SDL_KEYUP : SDL_KEYDOWN;
  e.key.repeat = word[0] == '*' ? 1 : 0;
  std::string name = word.substr(1);
  uint16_t mods = 0;
  while (!name.empty() && (name.back() == '^' || name.back() == '$')) {
    mods |= name.back() == '^' ? KMOD_LCTRL : KMOD_LSHIFT;
    name.pop_back();
  }
  if (name == "BS") name = "Backspace";
  if (name == "Ctrl") name = "Left Ctrl";
  if (name == "Shift") name = "Left Shift";
  e.key.keysym.scancode = SDL_GetScancodeFromName(name.c_str());
  e.key.keysym.mod = mods;
  EXPECT_NE(e.key.keysym.scancode, SDL_SCANCODE_UNKNOWN) << word;
  return e;
}

// The words each frame takes when `burst` arrives before the first frame,
// frames being built until nothing waits.
std::vector<std::string> frames_for(const std::vector<std::string>& burst) {
  KeyFrameGate gate;
  std::deque<std::string> waiting(burst.begin(), burst.end());
  std::vector<std::string> frames;
  while (!waiting.empty()) {
    std::vector<std::string> taken;
    std::deque<std::string> held;
    for (const auto& w : waiting) {
      if (held.empty() && gate.admit(parse(w))) {
        taken.push_back(w);
      } else {
        held.push_back(w);
      }
    }
    frames.push_back(fmt::format("{}", fmt::join(taken, " ")));
    waiting = std::move(held);
    gate.next_frame();
    if (frames.size() > 50) break;
  }
  return frames;
}

TEST(KeyFrameGate, EachPressTheWidgetsReadGetsAFrameInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> burst;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"Enter pressed and released at once", {"+Return", "-Return"}, {"+Return", "-Return"}},
      {"a password typed with Enter (auto-type)",
       {"+S", "'s", "-S", "+3", "'3", "-3", "+Return", "-Return"},
       {"+S 's -S +3 '3 -3 +Return", "-Return"}},
      {"three Backspaces",
       {"+BS", "-BS", "+BS", "-BS", "+BS", "-BS"},
       {"+BS", "-BS", "+BS", "-BS", "+BS", "-BS"}},
      {"text after Backspace comes after it", {"'x", "+BS", "-BS", "'y"}, {"'x +BS", "-BS 'y"}},
      {"Shift+Tab stays Shift+Tab", {"+Shift", "+Tab$", "-Tab$", "-Shift"}, {"+Shift +Tab$", "-Tab$ -Shift"}},
      {"Ctrl+A then Delete",
       {"+Ctrl", "+A^", "-A^", "-Ctrl", "+Delete", "-Delete"},
       {"+Ctrl +A^", "-A^ -Ctrl +Delete", "-Delete"}},
      {"text, then Ctrl+V (a field drops text while Ctrl is down)",
       {"'a", "+Ctrl", "+V^", "-V^", "-Ctrl"},
       {"'a", "+Ctrl +V^", "-V^ -Ctrl"}},
      {"letters, capitals and a doubled letter share one frame",
       {"+Shift", "+P", "'P", "-P", "-Shift", "+P", "'p", "-P", "+P", "'p", "-P"},
       {"+Shift +P 'P -P -Shift +P 'p -P +P 'p -P"}},
      {"a held Backspace's repeats", {"+BS", "*BS", "*BS", "-BS"}, {"+BS *BS *BS", "-BS"}},
      {"a release of a key held before the window saw it", {"-Return", "+Return"}, {"-Return +Return"}},
      {"Escape after typing", {"'q", "+Escape", "-Escape"}, {"'q +Escape", "-Escape"}},
      {"a name, Tab and an address (the next field takes the focus a frame later)",
       {"'L", "+Tab", "-Tab", "+1", "'1", "-1"},
       {"'L +Tab", "-Tab", "+1 '1 -1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_for(c.burst), c.frames) << c.what;
  }
}

TEST(KeyFrameGate, PointerAndWindowEventsNeverWait) {
  KeyFrameGate gate;
  EXPECT_TRUE(gate.admit(parse("+Return")));
  EXPECT_FALSE(gate.admit(parse("-Return")));
  SDL_Event click{};
  click.type = SDL_MOUSEBUTTONDOWN;
  EXPECT_FALSE(KeyFrameGate::is_keyboard_event(click));
  EXPECT_TRUE(gate.admit(click));
  EXPECT_FALSE(gate.admit(parse("'z")));  // keyboard events keep waiting behind the release
}

}  // namespace
}  // namespace vt::app
