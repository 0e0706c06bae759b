// Real X key events into a real window reach the capture queue as set-1
// scancodes, and swallowing grabs the keyboard.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/key_mapping.h"
#include "shell/window_shell.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/platform/key_stream.h"

namespace vt::keys {
namespace {

bool run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): a fixed command of the test
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

TEST(KeyStreamGui, XKeysReachTheQueueAndMapToKeysyms) {
  gui_testing::XvfbDisplay::shared().make_current();
  ASSERT_TRUE(run("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));
  ASSERT_TRUE(app::init_video());
  SDL_Window* window = SDL_CreateWindow("keys", 0, 0, 200, 100, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  int wakes = 0;
  {
    platform::KeyboardHookGuard earlier = platform::install_keyboard_hook([] {});
    // A second installation replaces the waker and shares the watch: every key once.
    platform::KeyboardHookGuard guard = platform::install_keyboard_hook([&] { ++wakes; });
    ASSERT_TRUE(guard.installed());
    // Focus the window (no window manager here), then wait until SDL sees it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SDL_GetKeyboardFocus() != window && std::chrono::steady_clock::now() < deadline) {
      SDL_SetWindowInputFocus(window);
      SDL_Event e;
      while (SDL_WaitEventTimeout(&e, 50) != 0) {
      }
    }
    ASSERT_EQ(SDL_GetKeyboardFocus(), window);

    platform::set_key_capture(true, true);
    EXPECT_EQ(SDL_GetWindowKeyboardGrab(window), SDL_TRUE);
    ASSERT_TRUE(run("xdotool keydown shift key a keyup shift key Up key KP_Divide"));
    std::vector<platform::HookKeyEvent> events;
    while (events.size() < 8 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
      SDL_Event e;
      while (SDL_WaitEventTimeout(&e, 50) != 0) {
      }
      for (const auto& k : platform::take_hook_events()) events.push_back(k);
    }
    using H = platform::HookKeyEvent;
    EXPECT_EQ(events, (std::vector<H>{{0x2A, true}, {0x1E, true}, {0x1E, false}, {0x2A, false}, {0xE048, true},
                                      {0xE048, false}, {0xE035, true}, {0xE035, false}}));
    EXPECT_GE(wakes, 8);
    KeyState state;
    const FrameKeys f = map_frame_keys(state, events, platform::current_keyboard_layout(), false);
    EXPECT_EQ(f.keys, (std::vector<KeyEvent>{{0xFFE1, true}, {'A', true}, {'A', false}, {0xFFE1, false},
                                             {0xFF52, true}, {0xFF52, false}, {'/', true}, {'/', false}}));

    // Capture off: the grab ends and the key typed then is not queued; the
    // key typed after capture is back on is the only one.
    platform::set_key_capture(false, false);
    EXPECT_EQ(SDL_GetWindowKeyboardGrab(window), SDL_FALSE);
    ASSERT_TRUE(run("xdotool key b"));
    std::vector<platform::HookKeyEvent> later;
    bool saw_b = false;
    while (!saw_b && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(40)) {
      SDL_Event e;
      while (SDL_WaitEventTimeout(&e, 50) != 0) {
        if (e.type == SDL_KEYUP && e.key.keysym.scancode == SDL_SCANCODE_B) saw_b = true;
      }
    }
    ASSERT_TRUE(saw_b);
    platform::set_key_capture(true, false);
    ASSERT_TRUE(run("xdotool key c"));
    while (later.size() < 2 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
      SDL_Event e;
      while (SDL_WaitEventTimeout(&e, 50) != 0) {
      }
      for (const auto& k : platform::take_hook_events()) later.push_back(k);
    }
    EXPECT_EQ(later, (std::vector<H>{{0x2E, true}, {0x2E, false}}));
    platform::set_key_capture(false, false);
  }
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace vt::keys
