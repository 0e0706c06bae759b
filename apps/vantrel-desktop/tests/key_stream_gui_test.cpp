// Real X key events into a real window reach the capture queue as set-1
// scancodes, and swallowing grabs the keyboard. Keys typed with no delay
// reach the window's queue and the capture queue whole.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/key_mapping.h"
#include "shell/window_shell.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/platform/key_order.h"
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

// A window of its own with the keyboard focus, the key order kept and the
// key stream capturing (not swallowing), as a session window has them.
class CapturingWindow {
 public:
  CapturingWindow() {
    gui_testing::XvfbDisplay::shared().make_current();
    EXPECT_TRUE(run("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));
    EXPECT_TRUE(app::init_video());
    window_ = SDL_CreateWindow("keys", 0, 0, 200, 100, SDL_WINDOW_SHOWN);
    order_ = platform::keep_key_order();
    hook_ = platform::install_keyboard_hook([] {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window_ != nullptr && SDL_GetKeyboardFocus() != window_ && std::chrono::steady_clock::now() < deadline) {
      SDL_SetWindowInputFocus(window_);
      SDL_Event e;
      while (SDL_WaitEventTimeout(&e, 50) != 0) {
      }
    }
    platform::set_key_capture(true, false);
  }
  ~CapturingWindow() {
    platform::set_key_capture(false, false);
    hook_ = {};
    order_ = {};
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  CapturingWindow(const CapturingWindow&) = delete;
  CapturingWindow& operator=(const CapturingWindow&) = delete;
  bool ready() const { return window_ != nullptr && SDL_GetKeyboardFocus() == window_ && order_.installed(); }

  // The window's key events in queue order: "+A" a press, "-A" a release,
  // "*A" a press SDL calls a repeat; "^" marks a press made with Shift held.
  std::vector<std::string> queued;
  std::vector<platform::HookKeyEvent> captured;
  // Reads events until `done` holds (60 s at most).
  template <typename Done>
  bool read_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      SDL_Event e;
      while (SDL_WaitEventTimeout(&e, 20) != 0) {
        if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) continue;
        const char* sign = e.type == SDL_KEYUP ? "-" : e.key.repeat != 0 ? "*" : "+";
        const bool shift = e.type == SDL_KEYDOWN && (e.key.keysym.mod & KMOD_SHIFT) != 0 &&
                           e.key.keysym.scancode != SDL_SCANCODE_LSHIFT;
        queued.push_back(sign + std::string(shift ? "^" : "") + SDL_GetScancodeName(e.key.keysym.scancode));
      }
      for (const auto& k : platform::take_hook_events()) captured.push_back(k);
    }
    return done();
  }

 private:
  SDL_Window* window_ = nullptr;
  platform::KeyOrderGuard order_;
  platform::KeyboardHookGuard hook_;
};

// What auto-type and dictation tools send: every key at once, keys repeated
// back to back (a doubled letter, two Backspaces, capitals with a letter
// between them, Shift+Tab). SDL's X11 back end alone merges each release
// with the next press of the key, here into one "a" held, one Backspace held,
// and Shift held from the first capital to the last key.
TEST(KeyStreamGui, KeysTypedWithNoDelayReachTheQueueAndTheStreamWhole) {
  CapturingWindow w;
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(run("xdotool key --delay 0 a a BackSpace BackSpace shift+t r shift+e shift+Tab"));
  // xdotool lets Shift go before the key it holds.
  const std::vector<std::string> expected = {
      "+A", "-A", "+A", "-A", "+Backspace", "-Backspace", "+Backspace", "-Backspace",
      "+Left Shift", "+^T", "-Left Shift", "-T", "+R", "-R",
      "+Left Shift", "+^E", "-Left Shift", "-E", "+Left Shift", "+^Tab", "-Left Shift", "-Tab"};
  w.read_until([&] { return w.queued.size() >= expected.size() && w.captured.size() >= expected.size(); });
  EXPECT_EQ(w.queued, expected);
  using H = platform::HookKeyEvent;
  EXPECT_EQ(w.captured, (std::vector<H>{{0x1E, true}, {0x1E, false}, {0x1E, true}, {0x1E, false}, {0x0E, true},
                                        {0x0E, false}, {0x0E, true}, {0x0E, false}, {0x2A, true}, {0x14, true},
                                        {0x2A, false}, {0x14, false}, {0x13, true}, {0x13, false}, {0x2A, true},
                                        {0x12, true}, {0x2A, false}, {0x12, false}, {0x2A, true}, {0x0F, true},
                                        {0x2A, false}, {0x0F, false}}));
  // What a session sends the remote computer.
  KeyState state;
  const FrameKeys f = map_frame_keys(state, w.captured, platform::current_keyboard_layout(), false);
  const uint32_t shift = 0xFFE1, back = 0xFF08, tab = 0xFF09;
  EXPECT_EQ(f.keys, (std::vector<KeyEvent>{{'a', true}, {'a', false}, {'a', true}, {'a', false}, {back, true},
                                           {back, false}, {back, true}, {back, false}, {shift, true}, {'T', true},
                                           {shift, false}, {'T', false}, {'r', true}, {'r', false}, {shift, true},
                                           {'E', true}, {shift, false}, {'E', false}, {shift, true}, {tab, true},
                                           {shift, false}, {tab, false}}));
}

// Keys that have no set-1 scancode reach the queue by their keysym, each
// press paired with its release: the keypad's parentheses (what plain Xlib
// finds for "(" and ")"), all in one XTest flush, and characters off the
// layout that xdotool types with no delay through a key code it binds for
// the moment and binds back at once.
TEST(KeyStreamGui, KeysWithoutAScancodeGoByTheirKeysym) {
  CapturingWindow w;
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(run("python3 " + std::string(VT_SOURCE_DIR) + "/testing/gui/xtest_type.py 'a(b)'"));
  ASSERT_TRUE(run("xdotool type --delay 0 'é€Ω'"));
  const auto presses = [&] {
    std::vector<uint32_t> out;
    for (const auto& k : w.captured) {
      if (k.pressed) out.push_back(k.keysym != 0 ? k.keysym : k.scancode);
    }
    return out;
  };
  EXPECT_TRUE(w.read_until([&] { return presses().size() >= 7 && w.captured.size() >= 14; }));
  // Keys with a scancode carry no keysym; the others carry theirs.
  EXPECT_EQ(presses(), (std::vector<uint32_t>{0x1E, 0x28, 0x30, 0x29, 0xE9, 0x10020AC, 0x10003A9}));
  KeyState state;
  const FrameKeys f = map_frame_keys(state, w.captured, platform::current_keyboard_layout(), false);
  EXPECT_EQ(f.keys, (std::vector<KeyEvent>{{'a', true}, {'a', false}, {'(', true}, {'(', false}, {'b', true},
                                           {'b', false}, {')', true}, {')', false}, {0xE9, true}, {0xE9, false},
                                           {0x10020AC, true}, {0x10020AC, false}, {0x10003A9, true},
                                           {0x10003A9, false}}));
}

// A key really held: the X server repeats its press alone, and so it stays a
// repeat, in the window's queue; a VNC session sends each repeat as one more
// press (RFB leaves repeating to the viewer), a host session one press and
// one release.
TEST(KeyStreamGui, AHeldKeyStillRepeats) {
  CapturingWindow w;
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(run("xdotool keydown x"));
  const auto repeats = [&] { return std::ranges::count(w.queued, std::string("*X")); };
  EXPECT_TRUE(w.read_until([&] { return repeats() >= 3; }));
  ASSERT_TRUE(run("xdotool keyup x"));
  EXPECT_TRUE(w.read_until([&] { return !w.queued.empty() && w.queued.back() == "-X"; }));
  ASSERT_GE(w.queued.size(), 5u);
  EXPECT_EQ(w.queued.front(), "+X");
  EXPECT_EQ(repeats(), static_cast<long>(w.queued.size()) - 2);
  KeyState state;
  const FrameKeys f = map_frame_keys(state, w.captured, platform::current_keyboard_layout(), false);
  EXPECT_EQ(f.keys, (std::vector<KeyEvent>{{'x', true}, {'x', false}}));
  KeyState vnc;
  const FrameKeys r =
      map_frame_keys(vnc, w.captured, platform::current_keyboard_layout(), false, HeldKeys::Repeat);
  std::vector<KeyEvent> want(w.queued.size() - 1, KeyEvent{'x', true});
  want.push_back({'x', false});
  EXPECT_EQ(r.keys, want);
}

}  // namespace
}  // namespace vt::keys
