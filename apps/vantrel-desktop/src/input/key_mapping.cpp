/*
 * Turns captured set-1 scancode events into X11 keysym presses and releases for one session
 * window. scancode_to_keysym classifies a scancode through a fixed table and two offset ranges. A
 * character key goes through the layout's char_for at a Shift, Caps Lock or AltGr level, then
 * scancode_char falls back to the built-in US tables, and keysym_for_char gives the keysym.
 * key_event_to_keysyms keeps the per-window KeyState (held keys, Caps Lock, a waiting dead key),
 * so a release reuses the keysym its press sent. map_frame_keys runs one frame's events through it
 * in order and catches the full-screen chord; drain_frame_keys feeds it from the platform hook.
 */
#include "input/key_mapping.h"

#include <array>
#include <string_view>

namespace vt::keys {
namespace {

using namespace std::string_view_literals;


// The modifier field holds a ModifierClass value (1 Shift to 6 CapsLock), or 0 for a plain key.
// scancode_to_keysym casts it straight to that enum, so the numbers must stay in step with it.
struct TableEntry {
  uint16_t scancode;
  uint32_t keysym;
  uint8_t modifier;  // 0 for a plain key
};

// Scanned linearly by scancode_to_keysym, where the first matching row wins, so a scancode may
// appear only once. A scancode with the 0xE0 prefix is stored as one 16-bit value, e.g. 0xE038,
// the value kScancodeRightAlt names.
constexpr std::array<TableEntry, 32> kSpecialKeys{{
    {0x01, 0xFF1B, 0},   {0x0E, 0xFF08, 0},   {0x0F, 0xFF09, 0},   {0x1C, 0xFF0D, 0},   {0x1D, 0xFFE3, 2},
    {0x2A, 0xFFE1, 1},   {0x36, 0xFFE2, 1},   {0x38, 0xFFE9, 3},   {0x3A, 0xFFE5, 6},   {0x45, 0xFF7F, 0},
    {0x46, 0xFF14, 0},   {0x57, 0xFFC8, 0},   {0x58, 0xFFC9, 0},   {0x76, 0xFFD5, 0},   {0xE01C, 0xFF8D, 0},
    {0xE01D, 0xFFE4, 2}, {0xE037, 0xFF61, 0}, {0xE038, 0xFFEA, 3}, {0xE045, 0xFF13, 0}, {0xE047, 0xFF50, 0},
    {0xE048, 0xFF52, 0}, {0xE049, 0xFF55, 0}, {0xE04B, 0xFF51, 0}, {0xE04D, 0xFF53, 0}, {0xE04F, 0xFF57, 0},
    {0xE050, 0xFF54, 0}, {0xE051, 0xFF56, 0}, {0xE052, 0xFF63, 0}, {0xE053, 0xFFFF, 0}, {0xE05B, 0xFFEB, 5},
    {0xE05C, 0xFFEC, 5}, {0xE05D, 0xFF67, 0},
}};

// Must agree with the positions where kUsPlain, kKeypad or scancode_char's switch hold a
// character. A key classed Character with no character there goes silent. The gaps inside
// 0x02..0x35 (0x0E, 0x0F, 0x1C, 0x1D, 0x2A) are left out here and hold '\0' in the tables.
bool is_character_key(uint16_t sc) {
  return (sc >= 0x02 && sc <= 0x0D) || (sc >= 0x10 && sc <= 0x1B) || (sc >= 0x1E && sc <= 0x29) ||
         (sc >= 0x2B && sc <= 0x35) || sc == 0x37 || sc == 0x39 || (sc >= 0x47 && sc <= 0x53) || sc == 0x56 ||
         sc == 0xE035;
}

// The US layout by scancode from 0x02 to 0x35 ('\0' where no character key).
constexpr std::u32string_view kUsPlain =
    U"1234567890-=\0\0qwertyuiop[]\0\0asdfghjkl;'`\0\\zxcvbnm,./"sv;
constexpr std::u32string_view kUsShifted =
    U"!@#$%^&*()_+\0\0QWERTYUIOP{}\0\0ASDFGHJKL:\"~\0|ZXCVBNM<>?"sv;
// Indexed by sc − 0x47, e.g. 0x4B gives index 4, '4'; it has no shifted form.
constexpr std::u32string_view kKeypad = U"789-456+1230."sv;  // 0x47 to 0x53
// Keeps the index arithmetic in scancode_char inside the tables.
static_assert(kUsPlain.size() == 0x35 - 0x02 + 1 && kUsShifted.size() == kUsPlain.size() && kKeypad.size() == 13);

bool held(const KeyState& state, uint16_t scancode) { return state.pressed.contains(scancode); }

}  // namespace

// Reads each stored keysym before clearing, since the map is the only record of what each press
// sent.
std::vector<KeyEvent> release_all_keys(KeyState& keys) {
  std::vector<KeyEvent> out;
  for (const auto& [scancode, held] : keys.pressed) {
    if (held.keysym_sent) out.push_back(KeyEvent{held.keysym, false});
  }
  keys.pressed.clear();
  keys.dead.reset();
  return out;
}

// The table is searched first. Then two scancode runs map by a constant offset: 0x3B gives 0x3B +
// 0xFF83 = 0xFFBE, and 0x64 gives 0x64 + 0xFF66 = 0xFFCA. Character keys carry no keysym, because
// theirs depends on layout and modifiers. Anything else is the default, Unmapped.
KeyClass scancode_to_keysym(uint16_t sc) {
  for (const auto& e : kSpecialKeys) {
    if (e.scancode != sc) continue;
    if (e.modifier == 0) return {KeyClass::Kind::Plain, e.keysym};
    return {KeyClass::Kind::Modifier, e.keysym, static_cast<ModifierClass>(e.modifier)};
  }
  if (sc >= 0x3B && sc <= 0x44) return {KeyClass::Kind::Plain, sc + 0xFF83u};
  if (sc >= 0x64 && sc <= 0x6E) return {KeyClass::Kind::Plain, sc + 0xFF66u};
  if (is_character_key(sc)) return {KeyClass::Kind::Character};
  return {};
}

// A layout character always wins. Otherwise the US tables are indexed by sc − 0x02, where '\0'
// means none, e.g. 0x10 unshifted gives kUsPlain[14] = 'q'. Keypad characters ignore Shift.
std::optional<char32_t> scancode_char(std::optional<char32_t> from_layout, uint16_t sc, bool shift) {
  if (from_layout) return from_layout;
  if (sc >= 0x02 && sc <= 0x35) {
    const char32_t c = (shift ? kUsShifted : kUsPlain)[sc - 0x02];
    if (c != 0) return c;
    return std::nullopt;
  }
  if (sc >= 0x47 && sc <= 0x53) return kKeypad[sc - 0x47];
  switch (sc) {
    case 0x56: return shift ? U'|' : U'\\';
    case 0x37: return U'*';
    case 0x39: return U' ';
    case 0xE035: return U'/';
    default: return std::nullopt;
  }
}

// BackSpace/Delete, Tab, LF/CR and Escape map to the same keysyms the table gives scancodes 0x0E,
// 0x0F, 0x1C and 0x01. Other control codes fall through to the offset form, e.g. U+0105 gives
// 0x1000105.
uint32_t keysym_for_char(char32_t c) {
  switch (c) {
    case 8:
    case 127: return 0xFF08;
    case 9: return 0xFF09;
    case 10:
    case 13: return 0xFF0D;
    case 27: return 0xFF1B;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000u + static_cast<uint32_t>(c);
}

// AltGr counts only as the right Alt key with a layout that has AltGr, and then that key is
// skipped when asking for Alt, so typing with AltGr is not a command chord. Other classes scan the
// held scancodes through the table, so a key whose press went silent still counts.
bool modifier_held(const KeyState& state, ModifierClass cls, const KeyboardLayout& layout) {
  if (cls == ModifierClass::AltGr) return held(state, kScancodeRightAlt) && layout.has_altgr();
  for (const auto& [sc, key] : state.pressed) {
    const KeyClass k = scancode_to_keysym(sc);
    if (k.kind != KeyClass::Kind::Modifier || k.modifier != cls) continue;
    if (cls == ModifierClass::Alt && sc == kScancodeRightAlt && layout.has_altgr()) continue;
    return true;
  }
  return false;
}

// Shift, AltGr and Caps Lock are not command modifiers. With only those held, a character key
// still uses the layout's levels and dead keys.
bool any_command_modifier_held(const KeyState& state, const KeyboardLayout& layout) {
  return modifier_held(state, ModifierClass::Control, layout) || modifier_held(state, ModifierClass::Alt, layout) ||
         modifier_held(state, ModifierClass::Super, layout);
}

namespace {

constexpr uint16_t kScancodeEscape = 0x01;
constexpr uint16_t kScancodeBackSpace = 0x0E;
constexpr uint16_t kScancodeSpace = 0x39;

// Used for keysyms the system gives directly, which have no table row, and for a held key's stored
// keysym.
bool is_modifier_keysym(uint32_t keysym) { return keysym >= 0xFFE1 && keysym <= 0xFFEE; }

// A waiting accent on its own, pressed and released.
void send_accent(KeyState& state, std::vector<KeyEvent>& out) {
  // Clears the accent before sending, so it goes out once; with no accent waiting nothing is sent.
  if (!state.dead) return;
  const uint32_t sym = keysym_for_char(state.dead->accent);
  state.dead.reset();
  out.push_back({sym, true});
  out.push_back({sym, false});
}

}  // namespace

// The checks run in a fixed order: releases, then repeats, then new presses. A release is matched
// by scancode, so a release with no recorded press sends nothing. This covers the Return that
// map_frame_keys consumed for full screen.
std::vector<KeyEvent> key_event_to_keysyms(KeyState& state, const HookKeyEvent& event, const KeyboardLayout& layout,
                                           HeldKeys held_keys) {
  // Such events record nothing, so their later release finds no entry and also sends nothing.
  if (event.altgr_ctrl) return {};
  const uint16_t sc = event.scancode;
  if (!event.pressed) {
    const auto it = state.pressed.find(sc);
    if (it == state.pressed.end()) return {};
    const KeyState::Held was = it->second;
    state.pressed.erase(it);
    if (!was.keysym_sent) return {};
    return {KeyEvent{was.keysym, false}};
  }
  // A repeat never reclassifies the key, so the held keysym stays what the first press sent.
  if (const auto it = state.pressed.find(sc); it != state.pressed.end()) {
    // A repeat of a held key.
    const KeyState::Held& was = it->second;
    // Checked both by scancode and by the stored keysym, since a key sent with a system keysym has
    // no table row.
    const bool modifier = scancode_to_keysym(sc).kind == KeyClass::Kind::Modifier || is_modifier_keysym(was.keysym);
    if (held_keys == HeldKeys::Repeat && was.keysym_sent && !modifier) return {KeyEvent{was.keysym, true}};
    return {};
  }
  std::vector<KeyEvent> out;
  // Both lambdas record the scancode before returning, so a later release or repeat finds it.
  // silent stores keysym_sent false, so its release sends nothing. send appends after any accent
  // events already in out, which keeps the accent first.
  const auto send = [&](uint32_t keysym) {
    state.pressed[sc] = KeyState::Held{true, keysym};
    out.push_back(KeyEvent{keysym, true});
    return out;
  };
  const auto silent = [&] {
    state.pressed[sc] = KeyState::Held{false, 0};
    return out;
  };
  if (event.keysym != 0) {
    // A key without a scancode: the keysym the system gave it.
    if (!is_modifier_keysym(event.keysym)) send_accent(state, out);
    return send(event.keysym);
  }
  const KeyClass k = scancode_to_keysym(sc);
  switch (k.kind) {
    case KeyClass::Kind::Unmapped: return silent();
    case KeyClass::Kind::Plain:
      // BackSpace and Escape cancel the accent without sending it; any other plain key sends the
      // accent first.
      if (sc == kScancodeBackSpace || sc == kScancodeEscape) {
        state.dead.reset();
      } else {
        send_accent(state, out);
      }
      return send(k.keysym);
    case KeyClass::Kind::Modifier:
      // Flips once per press; repeats returned earlier, so they do not flip it.
      if (k.modifier == ModifierClass::CapsLock) state.caps_lock = !state.caps_lock;
      if (sc == kScancodeRightAlt && layout.has_altgr()) return silent();  // acts only as AltGr
      return send(k.keysym);
    case KeyClass::Kind::Character: break;
  }
  // With a command modifier held, Caps Lock and AltGr are left out of the level, e.g. Ctrl+Shift+a
  // asks the layout for the Shift level only.
  const bool shift = modifier_held(state, ModifierClass::Shift, layout);
  const bool command = any_command_modifier_held(state, layout);
  bool caps = false;
  bool altgr = false;
  if (!command) {
    caps = state.caps_lock;
    altgr = modifier_held(state, ModifierClass::AltGr, layout);
  }
  uint32_t level = (altgr ? platform::kLevelAltGr : 0) | (caps ? platform::kLevelCapsLock : 0) |
                   (shift ? platform::kLevelShift : 0);
  std::optional<char32_t> c = layout.char_for(sc, level);
  // If the layout has nothing at that combination, Shift alone is tried. The fallback level is
  // also the one used below for dead_key and compose.
  if (!c) {
    level = shift ? platform::kLevelShift : 0;
    c = layout.char_for(sc, level);
  }
  // Only layout characters can be dead keys; US fallback characters never are.
  const bool from_layout = c.has_value();
  c = scancode_char(c, sc, shift);
  if (!c) return silent();
  const bool dead = from_layout && !command && layout.dead_key(sc, level);
  if (state.dead) {
    const KeyState::DeadKey accent = *state.dead;
    std::optional<char32_t> composed;
    // Composition is tried only for an ordinary character key; a second dead key, a command chord
    // or Space skips it.
    if (!dead && !command && sc != kScancodeSpace) composed = layout.compose(accent.scancode, accent.level, sc, level);
    if (composed) {
      state.dead.reset();
      return send(keysym_for_char(*composed));
    }
    if (sc == kScancodeSpace && !command) {
      // The accent on its own.
      state.dead.reset();
      return send(keysym_for_char(accent.accent));
    }
    send_accent(state, out);
    return send(keysym_for_char(*c));  // a second dead key: its accent too
  }
  // The new dead key is recorded with keysym_sent false, so its release sends nothing either.
  if (dead) {
    state.dead = KeyState::DeadKey{sc, level, *c};
    return silent();
  }
  return send(keysym_for_char(*c));
}

// Two events per modifier plus the key's press and release, e.g. two modifiers give 6 events.
std::vector<KeyEvent> build_key_combo(std::span<const uint32_t> modifiers, uint32_t key) {
  std::vector<KeyEvent> out;
  out.reserve(modifiers.size() * 2 + 2);
  for (const uint32_t m : modifiers) out.push_back({m, true});
  out.push_back({key, true});
  out.push_back({key, false});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.push_back({*it, false});
  return out;
}

// Applied to events after mapping, so KeyState keeps unswapped keysyms and release_held_input has
// to swap again.
uint32_t swap_control_command(uint32_t keysym) {
  switch (keysym) {
    case kKeysymControlL: return kKeysymSuperL;
    case kKeysymSuperL: return kKeysymControlL;
    case kKeysymControlR: return kKeysymSuperR;
    case kKeysymSuperR: return kKeysymControlR;
    default: return keysym;
  }
}

// Control and Alt are read from the held state before each event, so the chord sees modifiers
// pressed earlier in the same frame. The left Alt or the right Alt counts, even when the right Alt
// acts as AltGr. The consumed Return press is never recorded, so the remote side sees neither its
// press nor its release.
FrameKeys map_frame_keys(KeyState& state, std::span<const HookKeyEvent> events, const KeyboardLayout& layout,
                         bool swap, HeldKeys held_keys) {
  FrameKeys out;
  for (const HookKeyEvent& e : events) {
    const bool control = held(state, 0x1D) || held(state, 0xE01D);
    const bool alt = held(state, 0x38) || held(state, kScancodeRightAlt);
    if (e.pressed && e.scancode == kScancodeReturn && control && alt) {
      out.toggle_full_screen = true;
      continue;
    }
    for (KeyEvent k : key_event_to_keysyms(state, e, layout, held_keys)) {
      if (swap) k.keysym = swap_control_command(k.keysym);
      out.keys.push_back(k);
    }
  }
  return out;
}

// Returns early on an empty frame, so the layout is queried only when there are events.
FrameKeys drain_frame_keys(KeyState& state, bool swap, HeldKeys held) {
  const std::vector<HookKeyEvent> events = platform::take_hook_events();
  if (events.empty()) return {};
  const platform::SystemKeyboardLayout layout = platform::current_keyboard_layout();
  return map_frame_keys(state, events, layout, swap, held);
}

}  // namespace vt::keys
