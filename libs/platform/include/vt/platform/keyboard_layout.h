#pragma once
// The keyboard layout that turns a set-1 scancode into the character it types
// at a given level, tells its dead keys and what a dead key and the key after
// it compose. Here the layout is the X server's current XKB keymap, read
// through libxkbcommon-x11, and the composition is the compose table of the
// user's locale (LC_ALL, LC_CTYPE, LANG; en_US.UTF-8's when the locale has
// none); a layout change on the server is picked up by the next
// `current_keyboard_layout`. On Windows it is the keyboard layout (HKL) of the
// foreground window's thread, asked through ToUnicodeEx.
#include <cstdint>
#include <memory>
#include <optional>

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
  // Whether the key is a dead key at `level` (its `char_for` is then the
  // accent on its own).
  virtual bool dead_key(uint16_t /*scancode*/, uint32_t /*level*/) const { return false; }
  // The one character that the dead key (`dead`, `dead_level`) followed by
  // the key (`scancode`, `level`) composes, or none.
  virtual std::optional<char32_t> compose(uint16_t /*dead*/, uint32_t /*dead_level*/, uint16_t /*scancode*/,
                                          uint32_t /*level*/) const {
    return std::nullopt;
  }
};

// This machine's keyboard layout as `current_keyboard_layout` found it. A
// default-made one has no layout: it types nothing and has no AltGr.
class SystemKeyboardLayout final : public KeyboardLayout {
 public:
  // The platform's form of a layout: the compiled XKB keymap with the modifier
  // masks of the levels and the group in effect here, the HKL on Windows.
  struct State;

  SystemKeyboardLayout() = default;
  explicit SystemKeyboardLayout(std::shared_ptr<const State> state);

  std::optional<char32_t> char_for(uint16_t scancode, uint32_t level) const override;
  bool has_altgr() const override { return has_altgr_; }
  bool dead_key(uint16_t scancode, uint32_t level) const override;
  std::optional<char32_t> compose(uint16_t dead, uint32_t dead_level, uint16_t scancode,
                                  uint32_t level) const override;
  // Whether there is no layout (no X server or XKB here, no HKL on Windows).
  bool empty() const { return state_ == nullptr; }

 private:
  std::shared_ptr<const State> state_;
  bool has_altgr_ = false;
};

// The layout in effect now. Here: the X server's current keymap and active
// group (the server of $DISPLAY); the connection and the keymap are kept
// between calls and the keymap is read again after the server announces a new
// one; without an X server or XKB the layout is empty (the caller's US
// fallback applies). On Windows: the layout of the foreground window's thread
// (of this thread when there is no foreground window). Thread-safe.
SystemKeyboardLayout current_keyboard_layout();

}  // namespace vt::platform
