// The keyboard hook and the keyboard layout on Windows, under Wine on the
// test run's own display: keys typed there with xdotool (as a keyboard would)
// and layouts set there with setxkbmap. On Linux this file holds no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "vt/platform/key_stream.h"
#include "vt/platform/keyboard_layout.h"
#include "vt/testing/wait.h"
#include "wine_host.h"
#include "../src/win/key_stream.h"

namespace vt::platform {
namespace {

using testing::pump_messages;
using testing::run_host;

// Waits for a condition while this thread's messages are handled (the hook
// and the new keymaps arrive through them).
template <typename Pred>
bool pump_until(Pred done) {
  return vt::testing::wait_until([&] {
    pump_messages(std::chrono::milliseconds(0));
    return done();
  });
}

TEST(WindowsKeyHook, KeysAreQueuedAsSet1ScancodesFromTheHookReport) {
  struct Case {
    const char* name;
    uint32_t vk, scan, flags;
    HookKeyEvent want;
  };
  const Case cases[] = {
      {"A down", 'A', 0x1E, 0, {0x1E, true, false}},
      {"A up", 'A', 0x1E, LLKHF_UP, {0x1E, false, false}},
      {"Up arrow: extended", VK_UP, 0x48, LLKHF_EXTENDED, {0xE048, true, false}},
      {"Pause by its virtual key", VK_PAUSE, 0x45, 0, {0xE045, true, false}},
      {"Num Lock by its virtual key", VK_NUMLOCK, 0x45, LLKHF_EXTENDED | LLKHF_UP, {0x45, false, false}},
      {"AltGr's synthetic left Ctrl", VK_LCONTROL, 0x21D, 0, {0x1D, true, true}},
      {"a real left Ctrl", VK_LCONTROL, 0x1D, 0, {0x1D, true, false}},
      {"right Alt", VK_RMENU, 0x38, LLKHF_EXTENDED, {0xE038, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hook_key_event(c.vk, c.scan, c.flags), c.want);
  }
}

std::atomic<int> g_key_messages{0};

LRESULT CALLBACK counting_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_KEYDOWN || message == WM_KEYUP) ++g_key_messages;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The display's keyboard is one for every test program: CTest runs the
// WineKeyboardTest cases apart from the shards, holding the display
// (VT_WINDOWS_DISPLAY_TESTS).
TEST(WineKeyboardTest, TheHookQueuesTypedKeysWhileOurWindowIsInFront) {
  WNDCLASSW cls{};
  cls.lpfnWndProc = counting_window;
  cls.hInstance = ::GetModuleHandleW(nullptr);
  cls.lpszClassName = L"VantrelHookTest";
  ::RegisterClassW(&cls);
  HWND window = ::CreateWindowExW(0, L"VantrelHookTest", L"Vantrel hook test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                  300, 200, nullptr, nullptr, cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ::SetForegroundWindow(window);
  pump_messages(std::chrono::milliseconds(200));
  ASSERT_EQ(::GetForegroundWindow(), window);

  std::atomic<int> wakes{0};
  {
    KeyboardHookGuard guard = install_keyboard_hook([&] { ++wakes; });
    ASSERT_TRUE(guard.installed());
    const std::string type = "xdotool search --name 'Vantrel hook test' windowfocus --sync; xdotool key ";

    set_key_capture(true, false);
    ASSERT_EQ(run_host(type + "a Up"), 0);
    const std::vector<HookKeyEvent> typed{{0x1E, true, false}, {0x1E, false, false}, {0xE048, true, false},
                                          {0xE048, false, false}};
    std::vector<HookKeyEvent> got;
    EXPECT_TRUE(pump_until([&] {
      for (const auto& k : take_hook_events()) got.push_back(k);
      return got.size() >= typed.size();
    }));
    EXPECT_EQ(got, typed);
    EXPECT_GE(wakes.load(), 4);
    // Not swallowed: the window had them too.
    EXPECT_TRUE(pump_until([] { return g_key_messages.load() >= 4; }));

    // Keys other programs inject are theirs.
    INPUT injected[2] = {};
    injected[0].type = INPUT_KEYBOARD;
    injected[0].ki.wVk = 'B';
    injected[1] = injected[0];
    injected[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ASSERT_EQ(::SendInput(2, injected, sizeof(INPUT)), 2u);
    pump_messages(std::chrono::milliseconds(500));
    EXPECT_TRUE(take_hook_events().empty());

    // Swallowed: queued, and nobody else sees them.
    set_key_capture(true, true);
    const int before = g_key_messages.load();
    ASSERT_EQ(run_host(type + "c"), 0);
    got.clear();
    EXPECT_TRUE(pump_until([&] {
      for (const auto& k : take_hook_events()) got.push_back(k);
      return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<HookKeyEvent>{{0x2E, true, false}, {0x2E, false, false}}));
    pump_messages(std::chrono::milliseconds(300));
    EXPECT_EQ(g_key_messages.load(), before);

    // Capture off: nothing is queued.
    set_key_capture(false, false);
    ASSERT_EQ(run_host(type + "d"), 0);
    pump_messages(std::chrono::milliseconds(500));
    EXPECT_TRUE(take_hook_events().empty());
  }
  install_keyboard_hook(nullptr);
  ::DestroyWindow(window);
}

struct CharCase {
  uint16_t scancode;
  uint32_t level;
  std::optional<char32_t> want;
};

void expect_chars(const KeyboardLayout& layout, const std::vector<CharCase>& cases) {
  for (const CharCase& c : cases) {
    EXPECT_EQ(layout.char_for(c.scancode, c.level), c.want)
        << "scancode " << std::hex << c.scancode << " level " << c.level;
  }
}

TEST(WineKeyboardTest, LayoutCharactersFollowTheDisplaysLayout) {
  // A window of our own in front, as the program's is: Wine takes keymap
  // changes through it, and reads keys through its input context.
  HWND window = ::CreateWindowExW(0, L"STATIC", L"Vantrel layout test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100,
                                  100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ::SetForegroundWindow(window);
  ASSERT_EQ(run_host("xdotool search --name 'Vantrel layout test' windowfocus --sync"), 0);
  pump_messages(std::chrono::milliseconds(200));
  ASSERT_EQ(run_host("setxkbmap us"), 0);
  ASSERT_TRUE(pump_until([] { return current_keyboard_layout().char_for(0x15, 0) == U'y'; }));

  const SystemKeyboardLayout us = current_keyboard_layout();
  ASSERT_FALSE(us.empty());
  expect_chars(us, {
                       {0x10, 0, U'q'},
                       {0x10, kLevelShift, U'Q'},
                       {0x1E, kLevelCapsLock, U'A'},
                       {0x1E, kLevelCapsLock | kLevelShift, U'a'},
                       {0x02, kLevelShift, U'!'},
                       {0x29, 0, U'`'},
                       {0x2B, kLevelShift, U'|'},
                       {0x39, 0, U' '},
                       {0x01, 0, std::nullopt},  // Escape: a control character
                       {0x0E, 0, std::nullopt},  // Backspace
                       {0x1C, 0, std::nullopt},  // Return
                       {0x3B, 0, std::nullopt},  // F1: no character
                       {0xE048, 0, std::nullopt},
                   });

  ASSERT_EQ(run_host("setxkbmap de"), 0);
  ASSERT_TRUE(pump_until([] { return current_keyboard_layout().char_for(0x15, 0) == U'z'; }));
  const SystemKeyboardLayout de = current_keyboard_layout();
  expect_chars(de, {
                       {0x15, 0, U'z'},
                       {0x2C, 0, U'y'},
                       {0x2C, kLevelShift, U'Y'},
                       {0x03, kLevelShift, U'"'},
                       {0x08, kLevelShift, U'/'},
                       {0x29, 0, U'^'},  // a dead key gives its accent
                       {0x29, kLevelShift, U'\u00B0'},
                   });
  // Its dead keys and what they compose with the key after them; asking
  // leaves no dead key behind (the next key types itself, twice the same).
  // (Wine gives the German ´ key no virtual key: ^ stands for both.)
  EXPECT_TRUE(de.dead_key(0x29, 0));             // ^
  EXPECT_FALSE(de.dead_key(0x29, kLevelShift));  // °
  EXPECT_FALSE(de.dead_key(0x12, 0));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(de.compose(0x29, 0, 0x1E, 0), U'\u00E2');
    EXPECT_EQ(de.compose(0x29, 0, 0x12, kLevelShift), U'\u00CA');
    EXPECT_EQ(de.compose(0x29, 0, 0x10, 0), std::nullopt);  // ^ q: nothing composed
    EXPECT_EQ(de.char_for(0x12, 0), U'e');
  }

  // French: ^ and, with Shift, ¨ on one key. (Wine hands a dead key's
  // accent over in the code page of its X locale: outside ASCII, as ¨, it
  // may arrive as no character, which composes nothing.)
  ASSERT_EQ(run_host("setxkbmap fr"), 0);
  ASSERT_TRUE(pump_until([] { return current_keyboard_layout().char_for(0x10, 0) == U'a'; }));
  const SystemKeyboardLayout fr = current_keyboard_layout();
  EXPECT_TRUE(fr.dead_key(0x1A, 0));
  EXPECT_TRUE(fr.dead_key(0x1A, kLevelShift));
  EXPECT_EQ(fr.compose(0x1A, 0, 0x12, 0), U'\u00EA');
  EXPECT_EQ(fr.compose(0x1A, 0, 0x18, 0), U'\u00F4');
  EXPECT_EQ(fr.char_for(0x12, 0), U'e');

  ASSERT_EQ(run_host("setxkbmap us"), 0);
  EXPECT_TRUE(pump_until([] { return current_keyboard_layout().char_for(0x15, 0) == U'y'; }));
  ::DestroyWindow(window);
}

TEST(WindowsKeyboardLayout, WithoutALayoutNothingIsTyped) {
  const SystemKeyboardLayout none;
  EXPECT_EQ(none.char_for(0x1E, 0), std::nullopt);
  EXPECT_FALSE(none.has_altgr());
}

}  // namespace
}  // namespace vt::platform
#endif
