// The key stream on Windows: the process's low-level keyboard hook, in place
// of the SDL event watch.
//
// The hook procedure runs on the thread that installed it, inside that
// thread's message loop: it only checks that the foreground window is ours,
// queues the key and asks for a repaint; mapping happens later in the frame.
#include <windows.h>

#include "../key_stream_state.h"
#include "key_stream.h"

namespace vt::platform {

namespace key_stream {

// Swallowing is the hook's answer for each key; there is no grab to take.
void set_grab(bool /*on*/) {}

// The hook queues every key as it comes.
void before_take() {}

// The hook looks at the capture flag for each key.
void capture_changed(bool /*on*/) {}

namespace {

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
  HookState& h = hook();
  if (code == HC_ACTION && h.capture.load(std::memory_order_relaxed)) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    DWORD process = 0;
    HWND foreground = ::GetForegroundWindow();
    if (foreground != nullptr && ::GetWindowThreadProcessId(foreground, &process) != 0 &&
        process == ::GetCurrentProcessId() && (key->flags & LLKHF_INJECTED) == 0) {
      queue_key(hook_key_event(key->vkCode, key->scanCode, key->flags));
      if (h.swallow.load(std::memory_order_relaxed)) return 1;
    }
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace
}  // namespace key_stream

using key_stream::HookState;
using key_stream::hook;

HookKeyEvent hook_key_event(uint32_t virtual_key, uint32_t scan_code, uint32_t flags) {
  HookKeyEvent e;
  if (virtual_key == VK_PAUSE) {
    e.scancode = 0xE045;
  } else if (virtual_key == VK_NUMLOCK) {
    e.scancode = 0x45;
  } else {
    e.scancode = static_cast<uint16_t>((scan_code & 0xFF) | ((flags & LLKHF_EXTENDED) != 0 ? 0xE000 : 0));
  }
  e.pressed = (flags & LLKHF_UP) == 0;
  e.altgr_ctrl = virtual_key == VK_LCONTROL && (scan_code & 0x200) != 0;
  return e;
}

KeyboardHookGuard::~KeyboardHookGuard() {
  HookState& h = hook();
  if (installed_ && --h.guards == 0) {
    ::UnhookWindowsHookEx(static_cast<HHOOK>(h.hook));
    h.hook = nullptr;
  }
}

KeyboardHookGuard install_keyboard_hook(std::function<void()> waker) {
  HookState& h = hook();
  {
    std::lock_guard lock(h.waker_mutex);
    h.waker = std::move(waker);
  }
  if (h.guards == 0) {
    h.hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, key_stream::keyboard_hook_proc, ::GetModuleHandleW(nullptr), 0);
    if (h.hook == nullptr) return KeyboardHookGuard{};
  }
  ++h.guards;
  return KeyboardHookGuard{true};
}

}  // namespace vt::platform
