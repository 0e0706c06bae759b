// The Windows keyboard layout: the characters of a layout (HKL) by scancode
// and level, through MapVirtualKeyExW and ToUnicodeEx.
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

// The character of a set-1 scancode at a level in the layout `layout` (an
// HKL), as ToUnicodeEx gives it without touching the system's keyboard or
// dead-key state: a dead key gives its accent, control characters none.
std::optional<char32_t> char_for_scancode(void* layout, uint16_t scancode, uint32_t level) {
  const UINT code = scancode < 0xE000 ? scancode : (scancode & 0xE0FF);
  const UINT virtual_key = ::MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX, hkl(layout));
  if (virtual_key == 0) return std::nullopt;
  std::array<BYTE, 256> state{};
  if ((level & kLevelShift) != 0) state[VK_SHIFT] = kKeyDown;
  if ((level & kLevelCapsLock) != 0) state[VK_CAPITAL] = kToggled;
  if ((level & kLevelAltGr) != 0) {
    state[VK_CONTROL] = kKeyDown;
    state[VK_MENU] = kKeyDown;
    state[VK_LCONTROL] = kKeyDown;
    state[VK_RMENU] = kKeyDown;
  }
  std::array<wchar_t, 8> units{};
  int n = ::ToUnicodeEx(virtual_key, scancode & 0xFF, state.data(), units.data(), static_cast<int>(units.size()),
                        kKeepKeyboardState, hkl(layout));
  if (n < 0) n = 1;  // a dead key: its accent on its own
  if (n == 0) return std::nullopt;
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

bool SystemKeyboardLayout::dead_key(uint16_t /*scancode*/, uint32_t /*level*/) const { return false; }

std::optional<char32_t> SystemKeyboardLayout::compose(uint16_t /*dead*/, uint32_t /*dead_level*/, uint16_t /*scancode*/,
                                                      uint32_t /*level*/) const {
  return std::nullopt;
}

SystemKeyboardLayout current_keyboard_layout() {
  DWORD thread = 0;
  if (HWND foreground = ::GetForegroundWindow()) thread = ::GetWindowThreadProcessId(foreground, nullptr);
  HKL layout = ::GetKeyboardLayout(thread);
  if (layout == nullptr) return {};
  return SystemKeyboardLayout(std::make_shared<const SystemKeyboardLayout::State>(layout));
}

}  // namespace vt::platform
