/*
 * Turns keys into set-1 scan codes or keysym events and queues them for the window thread while
 * capture is on. queue_key appends under queue_mutex and then runs the waker, and take_hook_events
 * hands over the whole queue at once. set_key_capture switches capture and swallowing and clears
 * the queue when capture stops. offer_key and offer_keysym_key queue keys only while capturing and
 * focused. All of it shares one HookState made on first use.
 */
#include "vt/platform/key_stream.h"

#include <SDL.h>

#include <array>
#include <utility>

#include "key_stream_state.h"

namespace vt::platform {
namespace {

// One key's SDL scancode and its set-1 code; extended keys carry the 0xE0 prefix in the high byte.
struct KeyPair {
  SDL_Scancode sdl;
  uint16_t set1;
};

// Every key of a 105-key PC keyboard, then the function keys beyond F12,
// keypad equals and the Japanese and Brazilian extra keys. Where two SDL
// keys share a position (the backslash key of a US keyboard and the hash key
// of an ISO keyboard) the first one is the reverse answer.
constexpr std::array<KeyPair, 124> kKeys{{
    {SDL_SCANCODE_ESCAPE, 0x01},       {SDL_SCANCODE_1, 0x02},
    {SDL_SCANCODE_2, 0x03},            {SDL_SCANCODE_3, 0x04},
    {SDL_SCANCODE_4, 0x05},            {SDL_SCANCODE_5, 0x06},
    {SDL_SCANCODE_6, 0x07},            {SDL_SCANCODE_7, 0x08},
    {SDL_SCANCODE_8, 0x09},            {SDL_SCANCODE_9, 0x0A},
    {SDL_SCANCODE_0, 0x0B},            {SDL_SCANCODE_MINUS, 0x0C},
    {SDL_SCANCODE_EQUALS, 0x0D},       {SDL_SCANCODE_BACKSPACE, 0x0E},
    {SDL_SCANCODE_TAB, 0x0F},          {SDL_SCANCODE_Q, 0x10},
    {SDL_SCANCODE_W, 0x11},            {SDL_SCANCODE_E, 0x12},
    {SDL_SCANCODE_R, 0x13},            {SDL_SCANCODE_T, 0x14},
    {SDL_SCANCODE_Y, 0x15},            {SDL_SCANCODE_U, 0x16},
    {SDL_SCANCODE_I, 0x17},            {SDL_SCANCODE_O, 0x18},
    {SDL_SCANCODE_P, 0x19},            {SDL_SCANCODE_LEFTBRACKET, 0x1A},
    {SDL_SCANCODE_RIGHTBRACKET, 0x1B}, {SDL_SCANCODE_RETURN, 0x1C},
    {SDL_SCANCODE_LCTRL, 0x1D},        {SDL_SCANCODE_A, 0x1E},
    {SDL_SCANCODE_S, 0x1F},            {SDL_SCANCODE_D, 0x20},
    {SDL_SCANCODE_F, 0x21},            {SDL_SCANCODE_G, 0x22},
    {SDL_SCANCODE_H, 0x23},            {SDL_SCANCODE_J, 0x24},
    {SDL_SCANCODE_K, 0x25},            {SDL_SCANCODE_L, 0x26},
    {SDL_SCANCODE_SEMICOLON, 0x27},    {SDL_SCANCODE_APOSTROPHE, 0x28},
    {SDL_SCANCODE_GRAVE, 0x29},        {SDL_SCANCODE_LSHIFT, 0x2A},
    {SDL_SCANCODE_BACKSLASH, 0x2B},    {SDL_SCANCODE_NONUSHASH, 0x2B},
    {SDL_SCANCODE_Z, 0x2C},            {SDL_SCANCODE_X, 0x2D},
    {SDL_SCANCODE_C, 0x2E},            {SDL_SCANCODE_V, 0x2F},
    {SDL_SCANCODE_B, 0x30},            {SDL_SCANCODE_N, 0x31},
    {SDL_SCANCODE_M, 0x32},            {SDL_SCANCODE_COMMA, 0x33},
    {SDL_SCANCODE_PERIOD, 0x34},       {SDL_SCANCODE_SLASH, 0x35},
    {SDL_SCANCODE_RSHIFT, 0x36},       {SDL_SCANCODE_KP_MULTIPLY, 0x37},
    {SDL_SCANCODE_LALT, 0x38},         {SDL_SCANCODE_SPACE, 0x39},
    {SDL_SCANCODE_CAPSLOCK, 0x3A},     {SDL_SCANCODE_F1, 0x3B},
    {SDL_SCANCODE_F2, 0x3C},           {SDL_SCANCODE_F3, 0x3D},
    {SDL_SCANCODE_F4, 0x3E},           {SDL_SCANCODE_F5, 0x3F},
    {SDL_SCANCODE_F6, 0x40},           {SDL_SCANCODE_F7, 0x41},
    {SDL_SCANCODE_F8, 0x42},           {SDL_SCANCODE_F9, 0x43},
    {SDL_SCANCODE_F10, 0x44},          {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},
    {SDL_SCANCODE_SCROLLLOCK, 0x46},   {SDL_SCANCODE_KP_7, 0x47},
    {SDL_SCANCODE_KP_8, 0x48},         {SDL_SCANCODE_KP_9, 0x49},
    {SDL_SCANCODE_KP_MINUS, 0x4A},     {SDL_SCANCODE_KP_4, 0x4B},
    {SDL_SCANCODE_KP_5, 0x4C},         {SDL_SCANCODE_KP_6, 0x4D},
    {SDL_SCANCODE_KP_PLUS, 0x4E},      {SDL_SCANCODE_KP_1, 0x4F},
    {SDL_SCANCODE_KP_2, 0x50},         {SDL_SCANCODE_KP_3, 0x51},
    {SDL_SCANCODE_KP_0, 0x52},         {SDL_SCANCODE_KP_PERIOD, 0x53},
    {SDL_SCANCODE_NONUSBACKSLASH, 0x56}, {SDL_SCANCODE_F11, 0x57},
    {SDL_SCANCODE_F12, 0x58},          {SDL_SCANCODE_KP_ENTER, 0xE01C},
    {SDL_SCANCODE_RCTRL, 0xE01D},      {SDL_SCANCODE_KP_DIVIDE, 0xE035},
    {SDL_SCANCODE_PRINTSCREEN, 0xE037}, {SDL_SCANCODE_RALT, 0xE038},
    {SDL_SCANCODE_PAUSE, 0xE045},      {SDL_SCANCODE_HOME, 0xE047},
    {SDL_SCANCODE_UP, 0xE048},         {SDL_SCANCODE_PAGEUP, 0xE049},
    {SDL_SCANCODE_LEFT, 0xE04B},       {SDL_SCANCODE_RIGHT, 0xE04D},
    {SDL_SCANCODE_END, 0xE04F},        {SDL_SCANCODE_DOWN, 0xE050},
    {SDL_SCANCODE_PAGEDOWN, 0xE051},   {SDL_SCANCODE_INSERT, 0xE052},
    {SDL_SCANCODE_DELETE, 0xE053},     {SDL_SCANCODE_LGUI, 0xE05B},
    {SDL_SCANCODE_RGUI, 0xE05C},       {SDL_SCANCODE_APPLICATION, 0xE05D},
    {SDL_SCANCODE_KP_EQUALS, 0x59},    {SDL_SCANCODE_F13, 0x64},
    {SDL_SCANCODE_F14, 0x65},          {SDL_SCANCODE_F15, 0x66},
    {SDL_SCANCODE_F16, 0x67},          {SDL_SCANCODE_F17, 0x68},
    {SDL_SCANCODE_F18, 0x69},          {SDL_SCANCODE_F19, 0x6A},
    {SDL_SCANCODE_F20, 0x6B},          {SDL_SCANCODE_F21, 0x6C},
    {SDL_SCANCODE_F22, 0x6D},          {SDL_SCANCODE_F23, 0x6E},
    {SDL_SCANCODE_F24, 0x76},          {SDL_SCANCODE_INTERNATIONAL2, 0x70},
    {SDL_SCANCODE_INTERNATIONAL1, 0x73}, {SDL_SCANCODE_INTERNATIONAL4, 0x79},
    {SDL_SCANCODE_INTERNATIONAL5, 0x7B}, {SDL_SCANCODE_INTERNATIONAL3, 0x7D},
}};

}  // namespace

namespace key_stream {

// A function-local static, created on the first call with thread-safe initialization and shared by
// every function here.
HookState& hook() {
  static HookState state;
  return state;
}

// The waker is copied under its lock and called with no lock held; an empty waker does nothing.
void wake_window() {
  HookState& h = hook();
  std::function<void()> waker;
  {
    std::lock_guard lock(h.waker_mutex);
    waker = h.waker;
  }
  if (waker) waker();
}

// The queue's lock is let go before the waker's is taken.
void queue_key(const HookKeyEvent& event) {
  HookState& h = hook();
  {
    std::lock_guard lock(h.queue_mutex);
    h.queue.push_back(event);
  }
  wake_window();
}

}  // namespace key_stream

using key_stream::HookState;
using key_stream::hook;

// Linear search in which the first match wins: BACKSLASH and NONUSHASH both give 0x2B,
// SDL_SCANCODE_UP gives 0xE048, and a scancode not in the table gives none.
std::optional<uint16_t> set1_from_sdl_scancode(int sdl_scancode) {
  for (const auto& k : kKeys) {
    if (k.sdl == sdl_scancode) return k.set1;
  }
  return std::nullopt;
}

// This guard's current state moves into a temporary that is destroyed at the end of the block,
// after installed_ has taken other's flag and other's has been cleared. Self-assignment changes
// nothing.
KeyboardHookGuard& KeyboardHookGuard::operator=(KeyboardHookGuard&& other) noexcept {
  if (this != &other) {
    KeyboardHookGuard old(std::move(*this));
    installed_ = std::exchange(other.installed_, false);
  }
  return *this;
}

void set_key_capture(bool capture, bool swallow) {
  HookState& h = hook();
  // capture_changed runs only when capture actually flips; swallowing also needs capture to be on.
  const bool was = h.capture.exchange(capture, std::memory_order_relaxed);
  if (was != capture) key_stream::capture_changed(capture);
  const bool swallowing = capture && swallow;
  h.swallow.store(swallowing, std::memory_order_relaxed);
  // Stopping capture drops events that were queued but not yet taken.
  if (!capture) {
    std::lock_guard lock(h.queue_mutex);
    h.queue.clear();
  }
  // The grab follows swallowing on every call, even when nothing changed.
  key_stream::set_grab(swallowing);
}

std::vector<HookKeyEvent> take_hook_events() {
  HookState& h = hook();
  // Runs before the queue lock is taken; the queue is then emptied and handed over whole.
  key_stream::before_take();
  std::lock_guard lock(h.queue_mutex);
  return std::exchange(h.queue, {});
}

bool offer_key(int sdl_scancode, bool pressed, bool window_focused) {
  HookState& h = hook();
  // False means the caller handles the key itself: capture is off, the window is unfocused, or the
  // scancode has no set-1 code.
  if (!h.capture.load(std::memory_order_relaxed) || !window_focused) return false;
  const std::optional<uint16_t> set1 = set1_from_sdl_scancode(sdl_scancode);
  if (!set1) return false;
  key_stream::queue_key(HookKeyEvent{*set1, pressed, false});
  return true;
}

bool offer_keysym_key(uint8_t key_code, bool pressed, uint32_t keysym, bool window_focused) {
  HookState& h = hook();
  // Each key code's keysym from its first press, 0 while the key is up. It is kept even while
  // capture is off, so a release after capture starts still finds its press.
  uint32_t& down = h.keysym_down[key_code];
  // A release, and a repeat, name what the key's press had: the keymap may
  // have changed since (a tool binds a key code for one key only).
  if (pressed && down == 0) down = keysym;
  // Example: a press with keysym 0x61 stores 0x61, and a repeat reporting another keysym still
  // sends 0x61. The release sends 0x61 and resets the entry to 0. A release with no stored press
  // gives 0 and is not queued.
  const uint32_t sym = pressed ? down : std::exchange(down, 0);
  if (sym == 0 || !h.capture.load(std::memory_order_relaxed) || !window_focused) return false;
  // The key code goes in the low bits with kKeysymKey set, and the keysym travels with the event.
  key_stream::queue_key(HookKeyEvent{static_cast<uint16_t>(kKeysymKey | key_code), pressed, false, sym});
  return true;
}

}  // namespace vt::platform
