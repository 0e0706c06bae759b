// The SDL -> set-1 key table and the capture queue.
#include "vt/platform/key_stream.h"

#include <gtest/gtest.h>

#include "../src/key_binding_log.h"
#include "../src/raw_key_matcher.h"

#include <SDL.h>

#include <chrono>
#include <cstring>
#include <set>

namespace vt::platform {
namespace {

TEST(KeyStream, EveryKeyOfA105KeyKeyboardHasItsSet1Scancode) {
  // The 105 keys by SDL name, with the set-1 code a PC keyboard sends.
  struct Key {
    SDL_Scancode sdl;
    uint16_t set1;
  };
  std::vector<Key> keys = {
      {SDL_SCANCODE_ESCAPE, 0x01},   {SDL_SCANCODE_GRAVE, 0x29},     {SDL_SCANCODE_MINUS, 0x0C},
      {SDL_SCANCODE_EQUALS, 0x0D},   {SDL_SCANCODE_BACKSPACE, 0x0E}, {SDL_SCANCODE_TAB, 0x0F},
      {SDL_SCANCODE_LEFTBRACKET, 0x1A}, {SDL_SCANCODE_RIGHTBRACKET, 0x1B}, {SDL_SCANCODE_RETURN, 0x1C},
      {SDL_SCANCODE_CAPSLOCK, 0x3A}, {SDL_SCANCODE_SEMICOLON, 0x27}, {SDL_SCANCODE_APOSTROPHE, 0x28},
      {SDL_SCANCODE_NONUSHASH, 0x2B}, {SDL_SCANCODE_LSHIFT, 0x2A},   {SDL_SCANCODE_NONUSBACKSLASH, 0x56},
      {SDL_SCANCODE_COMMA, 0x33},    {SDL_SCANCODE_PERIOD, 0x34},    {SDL_SCANCODE_SLASH, 0x35},
      {SDL_SCANCODE_RSHIFT, 0x36},   {SDL_SCANCODE_LCTRL, 0x1D},     {SDL_SCANCODE_LGUI, 0xE05B},
      {SDL_SCANCODE_LALT, 0x38},     {SDL_SCANCODE_SPACE, 0x39},     {SDL_SCANCODE_RALT, 0xE038},
      {SDL_SCANCODE_RGUI, 0xE05C},   {SDL_SCANCODE_APPLICATION, 0xE05D}, {SDL_SCANCODE_RCTRL, 0xE01D},
      {SDL_SCANCODE_F11, 0x57},      {SDL_SCANCODE_F12, 0x58},       {SDL_SCANCODE_PRINTSCREEN, 0xE037},
      {SDL_SCANCODE_SCROLLLOCK, 0x46}, {SDL_SCANCODE_PAUSE, 0xE045}, {SDL_SCANCODE_INSERT, 0xE052},
      {SDL_SCANCODE_HOME, 0xE047},   {SDL_SCANCODE_PAGEUP, 0xE049},  {SDL_SCANCODE_DELETE, 0xE053},
      {SDL_SCANCODE_END, 0xE04F},    {SDL_SCANCODE_PAGEDOWN, 0xE051}, {SDL_SCANCODE_UP, 0xE048},
      {SDL_SCANCODE_LEFT, 0xE04B},   {SDL_SCANCODE_DOWN, 0xE050},    {SDL_SCANCODE_RIGHT, 0xE04D},
      {SDL_SCANCODE_NUMLOCKCLEAR, 0x45}, {SDL_SCANCODE_KP_DIVIDE, 0xE035}, {SDL_SCANCODE_KP_MULTIPLY, 0x37},
      {SDL_SCANCODE_KP_MINUS, 0x4A}, {SDL_SCANCODE_KP_PLUS, 0x4E},   {SDL_SCANCODE_KP_ENTER, 0xE01C},
      {SDL_SCANCODE_KP_PERIOD, 0x53}, {SDL_SCANCODE_KP_0, 0x52},     {SDL_SCANCODE_KP_1, 0x4F},
      {SDL_SCANCODE_KP_2, 0x50},     {SDL_SCANCODE_KP_3, 0x51},      {SDL_SCANCODE_KP_4, 0x4B},
      {SDL_SCANCODE_KP_5, 0x4C},     {SDL_SCANCODE_KP_6, 0x4D},      {SDL_SCANCODE_KP_7, 0x47},
      {SDL_SCANCODE_KP_8, 0x48},     {SDL_SCANCODE_KP_9, 0x49},
  };
  // A to Z.
  const uint16_t letter_codes[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                   0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  for (int i = 0; i < 26; ++i) keys.push_back({static_cast<SDL_Scancode>(SDL_SCANCODE_A + i), letter_codes[i]});
  for (int i = 0; i < 10; ++i) keys.push_back({static_cast<SDL_Scancode>(SDL_SCANCODE_1 + i), static_cast<uint16_t>(0x02 + i)});
  for (int i = 0; i < 10; ++i) keys.push_back({static_cast<SDL_Scancode>(SDL_SCANCODE_F1 + i), static_cast<uint16_t>(0x3B + i)});
  ASSERT_EQ(keys.size(), 105u);

  std::set<uint16_t> seen;
  for (const Key& k : keys) {
    SCOPED_TRACE(SDL_GetScancodeName(k.sdl));
    EXPECT_EQ(set1_from_sdl_scancode(k.sdl), k.set1);
    EXPECT_TRUE(seen.insert(k.set1).second) << "two keys share a scancode";
  }
  EXPECT_EQ(set1_from_sdl_scancode(SDL_SCANCODE_BACKSLASH), 0x2B);
  EXPECT_EQ(set1_from_sdl_scancode(SDL_SCANCODE_F24), 0x76);
  EXPECT_FALSE(set1_from_sdl_scancode(SDL_SCANCODE_AUDIONEXT));
  EXPECT_FALSE(set1_from_sdl_scancode(SDL_SCANCODE_UNKNOWN));
}

TEST(KeyStream, CaptureQueuesFocusedKeysInOrderAndWakesTheWindow) {
  int wakes = 0;
  // No SDL here: the guard is empty, the waker is stored all the same. (On
  // Windows the system's hook is installed whatever SDL's state.)
  KeyboardHookGuard guard = install_keyboard_hook([&] { ++wakes; });
#ifdef _WIN32
  EXPECT_TRUE(guard.installed());
#else
  EXPECT_FALSE(guard.installed());
#endif

  set_key_capture(false, true);
  EXPECT_FALSE(offer_key(SDL_SCANCODE_A, true, true));  // capture off: nothing queued
  set_key_capture(true, false);
  EXPECT_FALSE(offer_key(SDL_SCANCODE_B, true, false));  // another window has the focus
  EXPECT_FALSE(offer_key(SDL_SCANCODE_AUDIONEXT, true, true));
  EXPECT_TRUE(offer_key(SDL_SCANCODE_A, true, true));
  EXPECT_TRUE(offer_key(SDL_SCANCODE_UP, true, true));
  EXPECT_TRUE(offer_key(SDL_SCANCODE_A, false, true));
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(take_hook_events(),
            (std::vector<HookKeyEvent>{{0x1E, true, false}, {0xE048, true, false}, {0x1E, false, false}}));
  EXPECT_TRUE(take_hook_events().empty());

  // Turning capture off discards what is queued.
  EXPECT_TRUE(offer_key(SDL_SCANCODE_C, true, true));
  set_key_capture(false, false);
  EXPECT_TRUE(take_hook_events().empty());
  install_keyboard_hook(nullptr);
}

// The raw X key events and SDL's, as SDL hands them out: each raw event
// first, then SDL's event of it when SDL reports one.
TEST(KeyStream, RawKeysMatchSdlsAndGoByKeysymWhereSdlHasNoSet1Scancode) {
  using K = RawKeyMatcher::Key;
  const auto sdl = [](int sc, bool pressed) { return K{.sdl_scancode = sc, .pressed = pressed}; };
  const auto sym = [](uint8_t code, bool pressed, uint32_t keysym) {
    return K{.by_keysym = true, .key_code = code, .keysym = keysym, .pressed = pressed};
  };
  RawKeyMatcher m;
  std::vector<K> out;
  // "a": SDL reports it with a set-1 scancode, so it goes by SDL's events.
  m.raw_key(38, true, 'a', out);
  m.sdl_key(SDL_SCANCODE_A, true, out);
  m.raw_key(38, false, 0, out);
  m.sdl_key(SDL_SCANCODE_A, false, out);
  EXPECT_EQ(out, (std::vector<K>{sdl(SDL_SCANCODE_A, true), sym(38, false, 0), sdl(SDL_SCANCODE_A, false)}));
  out.clear();
  // The keypad's "(": SDL's scancode has no set-1 scancode; by its keysym.
  m.raw_key(187, true, '(', out);
  m.sdl_key(SDL_SCANCODE_KP_LEFTPAREN, true, out);
  m.raw_key(187, false, 0, out);
  m.sdl_key(SDL_SCANCODE_KP_LEFTPAREN, false, out);
  EXPECT_EQ(out, (std::vector<K>{sym(187, true, '('), sym(187, false, 0)}));
  out.clear();
  // A key code SDL reports nothing for (xdotool's scratch key), then "b":
  // the press is due at the next event, or when the queue is read.
  m.raw_key(8, true, 0xE9, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(m.waiting());
  m.raw_key(8, false, 0, out);
  m.raw_key(56, true, 'b', out);
  m.sdl_key(SDL_SCANCODE_B, true, out);
  m.raw_key(8, true, 0x10020AC, out);
  m.flush(out);
  EXPECT_FALSE(m.waiting());
  EXPECT_EQ(out, (std::vector<K>{sym(8, true, 0xE9), sym(8, false, 0), sdl(SDL_SCANCODE_B, true),
                                 sym(8, true, 0x10020AC)}));
  out.clear();
  // A release SDL held back, put back in its place after a raw press SDL did
  // not report: the press first.
  m.raw_key(8, false, 0, out);
  m.raw_key(8, true, 0xF1, out);
  m.sdl_key(SDL_SCANCODE_B, false, out);
  EXPECT_EQ(out, (std::vector<K>{sym(8, false, 0), sym(8, true, 0xF1), sdl(SDL_SCANCODE_B, false)}));
}

// A ChangeKeyboardMapping request binding `count` key codes from `first`,
// `per` keysyms each.
std::vector<uint8_t> change_mapping(uint8_t first, uint8_t per, const std::vector<uint32_t>& keysyms) {
  std::vector<uint8_t> r = {100, static_cast<uint8_t>(keysyms.size() / per), 0, 0, first, per, 0, 0};
  for (const uint32_t k : keysyms) {
    uint8_t b[4];
    std::memcpy(b, &k, 4);
    r.insert(r.end(), b, b + 4);
  }
  return r;
}

// xdotool types "é€" with no delay: it binds key code 8 to each character,
// presses it and binds it back, all before the window handles the presses.
TEST(KeyStream, KeyBindingLogTellsWhatABoundKeyTypedWhenPressed) {
  using std::chrono::milliseconds;
  KeyBindingLog log;
  log.key_press(38, 100);  // a key no client bound: nothing logged, nothing waited for
  log.mapping_request(change_mapping(8, 1, {0xE9}));
  log.key_press(8, 100);
  log.mapping_request(change_mapping(8, 1, {0}));
  log.mapping_request(change_mapping(8, 1, {0x10020AC}));
  log.key_press(8, 100);
  log.mapping_request(change_mapping(8, 1, {0}));
  log.key_press(8, 101);  // pressed while bound to nothing
  log.mapping_request(change_mapping(9, 2, {'x', 'X'}));
  log.key_press(9, 102);
  log.key_press(9, 103);
  EXPECT_EQ(log.keysym_of_press(38, 100, 0, milliseconds(0)), std::nullopt);
  // The presses in their order, each once.
  EXPECT_EQ(log.keysym_of_press(8, 100, 0, milliseconds(0)), 0xE9u);
  EXPECT_EQ(log.keysym_of_press(8, 100, 0, milliseconds(0)), 0x10020ACu);
  EXPECT_EQ(log.keysym_of_press(8, 100, 0, milliseconds(0)), std::nullopt);  // waited for, never came
  EXPECT_EQ(log.keysym_of_press(8, 101, 0, milliseconds(0)), std::nullopt);
  EXPECT_EQ(log.keysym_of_press(9, 103, 1, milliseconds(0)), 0x58u);  // Shift: the second keysym
  EXPECT_EQ(log.keysym_of_press(9, 102, 0, milliseconds(0)), 0x78u);
  // A short or foreign request changes nothing.
  log.mapping_request(std::vector<uint8_t>{100, 1, 0, 0, 8, 1});
  log.mapping_request(std::vector<uint8_t>{99, 1, 0, 0, 8, 1, 0, 0, 0xE9, 0, 0, 0});
  log.key_press(8, 200);
  EXPECT_EQ(log.keysym_of_press(8, 200, 0, milliseconds(0)), std::nullopt);
  // Recording stops with the capture: nothing of what was typed stays.
  log.mapping_request(change_mapping(9, 1, {0xF1}));
  log.key_press(9, 300);
  log.clear();
  EXPECT_EQ(log.keysym_of_press(9, 300, 0, milliseconds(0)), std::nullopt);
}

TEST(KeyStream, KeysymKeysPairTheirPressAndRelease) {
  int wakes = 0;
  install_keyboard_hook([&] { ++wakes; });
  set_key_capture(true, false);
  // The keymap changes under a held key: its repeat and its release name
  // the keysym of its press.
  EXPECT_TRUE(offer_keysym_key(8, true, 0xE9, true));
  EXPECT_TRUE(offer_keysym_key(8, true, 0, true));
  EXPECT_TRUE(offer_keysym_key(8, false, 0, true));
  EXPECT_FALSE(offer_keysym_key(8, false, 0xE9, true));  // not down
  EXPECT_FALSE(offer_keysym_key(9, true, 0, true));      // no keysym: nothing
  EXPECT_FALSE(offer_keysym_key(9, false, 0, true));
  EXPECT_FALSE(offer_keysym_key(187, true, '(', false));  // another window has the focus
  EXPECT_FALSE(offer_keysym_key(187, false, 0, false));
  EXPECT_EQ(take_hook_events(), (std::vector<HookKeyEvent>{{0xF008, true, false, 0xE9}, {0xF008, true, false, 0xE9},
                                                           {0xF008, false, false, 0xE9}}));
  EXPECT_EQ(wakes, 3);
  set_key_capture(false, false);
  install_keyboard_hook(nullptr);
}

}  // namespace
}  // namespace vt::platform
