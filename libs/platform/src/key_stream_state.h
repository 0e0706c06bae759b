#pragma once
// The key stream's process-wide state, shared by its common part
// (key_stream.cpp) and the platform's way of taking keys (linux/, win/).
#include <SDL.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "vt/platform/key_stream.h"

namespace vt::platform::key_stream {

// The process-wide capture state. The flags are read by the event watch
// without a lock; the queue and the waker have one mutex each, never held
// together.
struct HookState {
  std::atomic<bool> capture{false};
  std::atomic<bool> swallow{false};
  std::mutex queue_mutex;
  std::vector<HookKeyEvent> queue;
  std::mutex waker_mutex;
  std::function<void()> waker;
  int guards = 0;  // installed guards; the watch is added once; window thread
  Uint32 grabbed = 0;  // id of the window holding the grab; window thread only
  void* hook = nullptr;  // Windows: the low-level keyboard hook's handle; window thread
  // The keysym each key queued by its keysym went down with, by key code
  // (0: up). Window thread.
  std::array<uint32_t, 256> keysym_down{};
};

// The one state of the process.
HookState& hook();

// Queues one key and asks the window for a repaint.
void queue_key(const HookKeyEvent& event);

// Asks the window for a repaint (the waker it installed), without holding
// the waker's lock while it runs.
void wake_window();

// Queues what the platform still holds back, before the queue is read
// (the platform's part). Window thread.
void before_take();

// Capture has just been turned on or off (the platform's part). Window
// thread.
void capture_changed(bool on);

// Takes the keyboard grab for the focused window (on) or lets it go (off);
// the platform's part. Window thread.
void set_grab(bool on);

}  // namespace vt::platform::key_stream
