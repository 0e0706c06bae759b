#pragma once
// Keys of a session window as X11 keysyms. The captured keys (set-1
// scancodes with up/down state, vt/platform/key_stream.h) become keysym
// presses and releases: modifiers and special keys by a fixed table,
// character keys through the current keyboard layout (Shift, Caps Lock and
// AltGr levels) with the US layout as the last resort. Latin-1 characters
// are their own keysyms, other characters 0x1000000 plus the code point. A
// key captured without a scancode sends the keysym the system gave it.
// The held keys live in the window's `KeyState`, so a release always names
// the keysym its press sent.
//
// Dead keys compose here, as the layout says, so the remote computer gets
// the typed character whether or not it composes itself: a dead key sends
// nothing, and the next key press decides. A character it composes with is
// sent as that character (´ then e: é); Space sends the accent on its own;
// any other character key sends the accent, then its own character (´ then
// q: ´q, as Windows types it); a second dead key sends both accents;
// BackSpace and Escape drop the accent; every other key sends it first. The
// modifiers leave it waiting (´ then Shift+E: É). With Ctrl, Alt or Super
// held a dead key is no dead key: it sends its accent like any character.
//
// A held key repeats as the local system repeats it: where the remote side
// wants it (`HeldKeys::Repeat`, RFB, which leaves repeating to the viewer),
// every repeat sends one more press of the keysym already pressed, with one
// release at the end; modifiers, and keys whose press sent nothing, are not
// repeated. Otherwise a repeat sends nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vt/platform/key_stream.h"
#include "vt/platform/keyboard_layout.h"

namespace vt::keys {

using platform::HookKeyEvent;
using platform::KeyboardLayout;

// The keys a session window holds pressed on the remote side: by scancode,
// whether the press sent a keysym and which, so that every release names
// the keysym its press sent.
struct KeyState {
  struct Held {
    bool keysym_sent = false;
    uint32_t keysym = 0;
  };
  std::map<uint16_t, Held> pressed;  // by scancode
  bool caps_lock = false;
  // A dead key whose accent waits for the next key: its key and level, and
  // the accent on its own.
  struct DeadKey {
    uint16_t scancode = 0;
    uint32_t level = 0;
    char32_t accent = 0;
  };
  std::optional<DeadKey> dead;
};

// What a repeat of a held key sends: nothing (the remote side repeats on its
// own), or one more press of its keysym.
enum class HeldKeys : uint8_t { SendOnce, Repeat };

// One key going down or up, as an X11 keysym.
struct KeyEvent {
  uint32_t keysym = 0;
  bool down = false;
  bool operator==(const KeyEvent&) const = default;
};

// A key-up for every held key whose press was sent, in scancode order;
// empties the held keys, drops a waiting accent and keeps the Caps Lock
// state.
std::vector<KeyEvent> release_all_keys(KeyState& keys);

// Keysyms the application sends by name.
inline constexpr uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr uint32_t kKeysymControlL = 0xFFE3;
inline constexpr uint32_t kKeysymControlR = 0xFFE4;
inline constexpr uint32_t kKeysymAltL = 0xFFE9;
inline constexpr uint32_t kKeysymSuperL = 0xFFEB;
inline constexpr uint32_t kKeysymSuperR = 0xFFEC;
inline constexpr uint32_t kKeysymV = 0x76;

enum class ModifierClass : uint8_t { Shift = 1, Control = 2, Alt = 3, AltGr = 4, Super = 5, CapsLock = 6 };

struct KeyClass {
  enum class Kind : uint8_t { Unmapped, Plain, Modifier, Character };
  Kind kind = Kind::Unmapped;
  uint32_t keysym = 0;                            // Plain and Modifier
  ModifierClass modifier = ModifierClass::Shift;  // Modifier
  bool operator==(const KeyClass&) const = default;
};

inline constexpr uint16_t kScancodeReturn = 0x1C;
inline constexpr uint16_t kScancodeRightAlt = 0xE038;

KeyClass scancode_to_keysym(uint16_t scancode);

// The layout's character when there is one, else the US layout's, else none.
std::optional<char32_t> scancode_char(std::optional<char32_t> from_layout, uint16_t scancode, bool shift);

// The keysym of a typed character.
uint32_t keysym_for_char(char32_t c);

bool modifier_held(const KeyState& state, ModifierClass cls, const KeyboardLayout& layout);
bool any_command_modifier_held(const KeyState& state, const KeyboardLayout& layout);

// The keysym events of one captured key (none, one, or a waiting accent's
// press and release before the key's own); updates `state`.
std::vector<KeyEvent> key_event_to_keysyms(KeyState& state, const HookKeyEvent& event, const KeyboardLayout& layout,
                                           HeldKeys held = HeldKeys::SendOnce);

// Each modifier down in order, the key down and up, the modifiers up in
// reverse order.
std::vector<KeyEvent> build_key_combo(std::span<const uint32_t> modifiers, uint32_t key);

// Control_L <-> Super_L and Control_R <-> Super_R; every other keysym unchanged.
uint32_t swap_control_command(uint32_t keysym);

// What one frame's captured keys give a session view.
struct FrameKeys {
  std::vector<KeyEvent> keys;       // to send, in order
  bool toggle_full_screen = false;  // Ctrl+Alt+Return was pressed
};

// Maps `events` in order: a press of the main Return while a Control and an
// Alt are held toggles full screen and goes no further; every other event
// goes through `key_event_to_keysyms`. With `swap` set, Control and Super
// keysyms are exchanged on the way out.
FrameKeys map_frame_keys(KeyState& state, std::span<const HookKeyEvent> events, const KeyboardLayout& layout,
                         bool swap, HeldKeys held = HeldKeys::SendOnce);

// The frame's step for a session view: takes the captured keys and, when
// there are any, maps them through the system's current layout.
FrameKeys drain_frame_keys(KeyState& state, bool swap, HeldKeys held = HeldKeys::SendOnce);

}  // namespace vt::keys
