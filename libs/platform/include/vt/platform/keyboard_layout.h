#pragma once
// The keyboard layout that turns a set-1 scancode into the character it types
// at a given level. Here the layout is the X server's current XKB keymap, read
// through libxkbcommon-x11; a layout change on the server is picked up by the
// next `current_keyboard_layout`. On Windows it is the keyboard layout (HKL)
// of the foreground window's thread, asked through ToUnicodeEx.
// `SystemKeyboardLayout` names the type of this machine's layout.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vt::platform {

// Level bits of `KeyboardLayout::char_for`.
inline constexpr uint32_t kLevelShift = 0x1;
inline constexpr uint32_t kLevelCapsLock = 0x100;
inline constexpr uint32_t kLevelAltGr = 0x10000;

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // The character the key types at `level` (a combination of the level
  // bits), or none: no key, no character, or a control character.
  virtual std::optional<char32_t> char_for(uint16_t scancode, uint32_t level) const = 0;
  // Whether the layout has an AltGr (third) level.
  virtual bool has_altgr() const = 0;
};

#ifdef _WIN32
// A Windows keyboard layout. A default-made one has no layout: it types
// nothing and has no AltGr.
class WindowsKeyboardLayout final : public KeyboardLayout {
 public:
  WindowsKeyboardLayout() = default;
  // `layout` is the layout's HKL.
  explicit WindowsKeyboardLayout(void* layout);

  std::optional<char32_t> char_for(uint16_t scancode, uint32_t level) const override;
  bool has_altgr() const override { return has_altgr_; }
  void* handle() const { return layout_; }

 private:
  void* layout_ = nullptr;
  bool has_altgr_ = false;
};

// The character of a set-1 scancode at a level in the layout `layout` (an
// HKL), as ToUnicodeEx gives it without touching the system's keyboard or
// dead-key state: a dead key gives its accent, control characters none.
std::optional<char32_t> char_for_scancode(void* layout, uint16_t scancode, uint32_t level);

// The layout of the foreground window's thread (of this thread when there
// is no foreground window).
WindowsKeyboardLayout current_keyboard_layout();

using SystemKeyboardLayout = WindowsKeyboardLayout;
#else
// An XKB keymap with the layout group in effect. A default-made one has no
// keymap: it types nothing and has no AltGr.
class XkbKeyboardLayout final : public KeyboardLayout {
 public:
  struct Keymap;  // the compiled keymap and the modifier masks of the levels

  XkbKeyboardLayout() = default;
  XkbKeyboardLayout(std::shared_ptr<const Keymap> keymap, uint32_t group);

  std::optional<char32_t> char_for(uint16_t scancode, uint32_t level) const override;
  bool has_altgr() const override { return has_altgr_; }

 private:
  std::shared_ptr<const Keymap> keymap_;
  uint32_t group_ = 0;
  bool has_altgr_ = false;
};

// The character of a set-1 scancode at a level in a keymap's group, or none.
std::optional<char32_t> char_for_scancode(const XkbKeyboardLayout::Keymap& keymap, uint32_t group, uint16_t scancode,
                                          uint32_t level);

// The X server's current keymap and active group (the server of $DISPLAY).
// The connection and the keymap are kept between calls; the keymap is read
// again after the server announces a new one. Without an X server or XKB the
// layout is empty (the caller's US fallback applies). Thread-safe.
XkbKeyboardLayout current_keyboard_layout();

// The XKB keycode (evdev code + 8) of a set-1 scancode, 0 when none.
uint32_t xkb_keycode_for_scancode(uint16_t scancode);

using SystemKeyboardLayout = XkbKeyboardLayout;
#endif

}  // namespace vt::platform
