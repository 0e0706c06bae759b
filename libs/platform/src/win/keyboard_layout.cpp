// The Windows keyboard layout: the characters of a layout (HKL) by scancode
// and level, its dead keys and what they compose, through MapVirtualKeyExW
// and ToUnicodeEx.
#include "vt/platform/keyboard_layout.h"

#include <windows.h>

#include <array>
#include <memory>
#include <utility>

namespace vt::platform {

namespace {

constexpr UINT kKeepKeyboardState = 0x4;  // ToUnicodeEx leaves the keyboard and dead-key state alone
constexpr BYTE kKeyDown = 0x80;
constexpr BYTE kToggled = 0x01;

HKL hkl(void* layout) { return static_cast<HKL>(layout); }

std::optional<char32_t> char_for_scancode(void* layout, uint16_t scancode, uint32_t level);

bool layout_has_altgr(void* layout) {
  for (uint16_t scancode = 0x02; scancode <= 0x35; ++scancode) {
    if (char_for_scancode(layout, scancode, kLevelAltGr)) return true;
  }
  return false;
}

// One key as ToUnicodeEx takes it: the virtual key of a set-1 scancode in
// the layout and the key-state array of a level.
struct KeyInput {
  UINT virtual_key = 0;  // 0: the layout has no such key
  UINT scancode = 0;
  std::array<BYTE, 256> state{};
};

KeyInput key_input(void* layout, uint16_t scancode, uint32_t level) {
  KeyInput k;
  const UINT code = scancode < 0xE000 ? scancode : (scancode & 0xE0FF);
  k.virtual_key = ::MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX, hkl(layout));
  k.scancode = scancode & 0xFF;
  if ((level & kLevelShift) != 0) k.state[VK_SHIFT] = kKeyDown;
  if ((level & kLevelCapsLock) != 0) k.state[VK_CAPITAL] = kToggled;
  if ((level & kLevelAltGr) != 0) {
    k.state[VK_CONTROL] = kKeyDown;
    k.state[VK_MENU] = kKeyDown;
    k.state[VK_LCONTROL] = kKeyDown;
    k.state[VK_RMENU] = kKeyDown;
  }
  return k;
}

int to_unicode(void* layout, const KeyInput& k, std::array<wchar_t, 8>& units, UINT flags) {
  units = {};
  return ::ToUnicodeEx(k.virtual_key, k.scancode, k.state.data(), units.data(), static_cast<int>(units.size()), flags,
                       hkl(layout));
}

// The one character of `n` UTF-16 units, or none (also for a control
// character).
std::optional<char32_t> one_char(const std::array<wchar_t, 8>& units, int n) {
  if (n <= 0) return std::nullopt;
  const char32_t first = static_cast<char16_t>(units[0]);
  if (first >= 0xD800 && first <= 0xDBFF) {
    const char32_t second = static_cast<char16_t>(units[1]);
    if (n < 2 || second < 0xDC00 || second > 0xDFFF) return std::nullopt;
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }
  if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
  if (first < 0x20 || (first >= 0x7F && first <= 0x9F)) return std::nullopt;
  return first;
}

// The character of a set-1 scancode at a level in the layout `layout` (an
// HKL), as ToUnicodeEx gives it without touching the system's keyboard or
// dead-key state: a dead key gives its accent, control characters none.
std::optional<char32_t> char_for_scancode(void* layout, uint16_t scancode, uint32_t level) {
  const KeyInput k = key_input(layout, scancode, level);
  if (k.virtual_key == 0) return std::nullopt;
  std::array<wchar_t, 8> units{};
  int n = to_unicode(layout, k, units, kKeepKeyboardState);
  if (n < 0) n = 1;  // a dead key: its accent on its own
  return one_char(units, n);
}

bool is_dead_key(void* layout, uint16_t scancode, uint32_t level) {
  const KeyInput k = key_input(layout, scancode, level);
  std::array<wchar_t, 8> units{};
  return k.virtual_key != 0 && to_unicode(layout, k, units, kKeepKeyboardState) < 0;
}

// Ends a dead-key state of this thread's layout, if one is left: a space
// after a dead key gives its accent and ends it.
void end_dead_state(void* layout) {
  const KeyInput space = key_input(layout, 0x39, 0);
  std::array<wchar_t, 8> units{};
  for (int i = 0; i < 4 && to_unicode(layout, space, units, 0) < 0; ++i) {
  }
}

// The combining mark of a dead key's accent (its spacing form), 0 when none.
wchar_t combining_mark(char32_t accent) {
  switch (accent) {
    case U'`': return 0x0300;
    case U'\u00B4': return 0x0301;
    case U'^': return 0x0302;
    case U'~': return 0x0303;
    case U'\u00AF': return 0x0304;
    case U'\u02D8': return 0x0306;
    case U'\u02D9': return 0x0307;
    case U'\u00A8': return 0x0308;
    case U'\u02DA': return 0x030A;
    case U'\u02DD': return 0x030B;
    case U'\u02C7': return 0x030C;
    case U'\u00B8': return 0x0327;
    case U'\u02DB': return 0x0328;
    default: return 0;
  }
}

// The one character Unicode composes of a character and an accent, or none.
std::optional<char32_t> compose_by_unicode(char32_t accent, char32_t c) {
  const wchar_t mark = combining_mark(accent);
  if (mark == 0 || c > 0xFFFF) return std::nullopt;
  const std::array<wchar_t, 2> in{static_cast<wchar_t>(c), mark};
  std::array<wchar_t, 4> out{};
  const int n = ::NormalizeString(NormalizationC, in.data(), static_cast<int>(in.size()), out.data(),
                                  static_cast<int>(out.size()));
  if (n != 1) return std::nullopt;
  return one_char(std::array<wchar_t, 8>{out[0]}, 1);
}

// What the dead key composes with the key after it: the two through
// ToUnicodeEx in turn, with the thread's dead-key state (the dead key sets
// it, the key takes it), which is left with no dead key. A layout that keeps
// no dead-key state between the calls (Wine's, whose X11 driver leaves
// composing to the X input method) gives the key's own character alone: then
// the character and the accent compose as Unicode composes them.
std::optional<char32_t> compose_keys(void* layout, uint16_t dead, uint32_t dead_level, uint16_t scancode,
                                     uint32_t level) {
  const KeyInput accent = key_input(layout, dead, dead_level);
  const KeyInput key = key_input(layout, scancode, level);
  if (accent.virtual_key == 0 || key.virtual_key == 0) return std::nullopt;
  const std::optional<char32_t> accent_char = char_for_scancode(layout, dead, dead_level);
  const std::optional<char32_t> own = char_for_scancode(layout, scancode, level);
  std::array<wchar_t, 8> units{};
  end_dead_state(layout);  // a dead key of the window's own typing would compose too
  if (to_unicode(layout, accent, units, 0) >= 0) return std::nullopt;  // no dead key after all
  const int n = to_unicode(layout, key, units, 0);
  if (n < 0) end_dead_state(layout);
  if (n == 1 && one_char(units, n) == own) {
    if (!accent_char || !own) return std::nullopt;
    return compose_by_unicode(*accent_char, *own);
  }
  // The accent and the key as two characters: nothing composed.
  const bool pair = n == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF;
  return n == 1 || pair ? one_char(units, n) : std::nullopt;
}

}  // namespace

struct SystemKeyboardLayout::State {
  void* layout = nullptr;  // the HKL; never null
};

SystemKeyboardLayout::SystemKeyboardLayout(std::shared_ptr<const State> state) : state_(std::move(state)) {
  has_altgr_ = state_ != nullptr && layout_has_altgr(state_->layout);
}

std::optional<char32_t> SystemKeyboardLayout::char_for(uint16_t scancode, uint32_t level) const {
  if (state_ == nullptr) return std::nullopt;
  return char_for_scancode(state_->layout, scancode, level);
}

bool SystemKeyboardLayout::dead_key(uint16_t scancode, uint32_t level) const {
  return state_ != nullptr && is_dead_key(state_->layout, scancode, level);
}

std::optional<char32_t> SystemKeyboardLayout::compose(uint16_t dead, uint32_t dead_level, uint16_t scancode,
                                                      uint32_t level) const {
  if (state_ == nullptr) return std::nullopt;
  return compose_keys(state_->layout, dead, dead_level, scancode, level);
}

SystemKeyboardLayout current_keyboard_layout() {
  DWORD thread = 0;
  if (HWND foreground = ::GetForegroundWindow()) thread = ::GetWindowThreadProcessId(foreground, nullptr);
  HKL layout = ::GetKeyboardLayout(thread);
  if (layout == nullptr) return {};
  return SystemKeyboardLayout(std::make_shared<const SystemKeyboardLayout::State>(layout));
}

}  // namespace vt::platform
