/*
 * Reads the X server's keyboard map through xcb and xkbcommon, and answers which character or dead
 * keysym a set-1 scancode gives at a level made of Shift, AltGr and Caps Lock bits, and what a
 * dead key composes with the next key. current_keyboard_layout keeps one XServerKeyboard whose
 * connection and last compiled Keymap last across calls, guarded by a mutex. Each call recompiles
 * the keymap only when an XKB event has arrived since the last one, and returns a
 * SystemKeyboardLayout that shares that Keymap together with the active group. Every lookup builds
 * a new scratch xkb_state from the cached modifier masks, so what the user holds at that moment
 * does not matter. Composition uses one compose table, built from the locale on first use.
 */
#include "vt/platform/keyboard_layout.h"

#include "vt/base/utf8.h"
#include "x_keycodes.h"

#include <xcb/xcb.h>
// xcb-xkb names a structure field `explicit`, a C++ keyword.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
// The rename holds only while xkb.h is parsed; the #undef right after gives the keyword back to
// the rest of the file.
#define explicit explicit_  // NOLINT
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vt::platform {

namespace {

// The compiled keymap and the modifier masks of the levels.
struct Keymap {
  // Kept beside the keymap so the context lives at least as long as it; the Keymaps built by one
  // XServerKeyboard share one context.
  std::shared_ptr<xkb_context> context;
  // Freed with xkb_keymap_unref when the last Keymap, and so the last layout holding it, goes
  // away.
  std::shared_ptr<xkb_keymap> keymap;
  // shift and lock are the single bits of the named modifiers, or 0 when the keymap has no such
  // modifier; a 0 mask adds nothing to a lookup state.
  xkb_mod_mask_t shift = 0;
  xkb_mod_mask_t lock = 0;
  // Found by pressing the key in a scratch state; it is 0 when no key sets a modifier, and then
  // every AltGr lookup yields nothing.
  xkb_mod_mask_t level3 = 0;  // what holding ISO_Level3_Shift (AltGr) sets
};

using KeymapPtr = std::shared_ptr<const Keymap>;

// Environment default names are ignored, so the keymap comes only from what the server reports;
// null when xkbcommon fails to make a context.
std::shared_ptr<xkb_context> new_context() {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (ctx == nullptr) return nullptr;
  return {ctx, xkb_context_unref};
}

// Index i becomes the single bit 1 << i, and an unknown name gives 0; e.g. a modifier at index 3
// gives mask 8.
xkb_mod_mask_t mask_of(xkb_keymap* keymap, const char* name) {
  const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
  return i == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << i;
}

// The modifiers a key sets while held, found by pressing it in a scratch state.
xkb_mod_mask_t mask_while_held(xkb_keymap* keymap, xkb_keysym_t sym) {
  // Scans every keycode for one whose only keysym at group 0, level 0 is sym, presses it in a new
  // state and reads the effective modifiers. The first such key that sets any modifier wins; 0
  // means there is no such key or no state could be made.
  for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms) != 1 || syms[0] != sym) continue;
    xkb_state* st = xkb_state_new(keymap);
    if (st == nullptr) return 0;
    xkb_state_update_key(st, k, XKB_KEY_DOWN);
    const xkb_mod_mask_t mask = xkb_state_serialize_mods(st, XKB_STATE_MODS_EFFECTIVE);
    xkb_state_unref(st);
    if (mask != 0) return mask;
  }
  return 0;
}

// Takes ownership of raw: a null keymap gives null and the context is dropped. The three masks are
// worked out here once, so every later lookup reuses them.
KeymapPtr wrap(std::shared_ptr<xkb_context> ctx, xkb_keymap* raw) {
  if (raw == nullptr) return nullptr;
  auto km = std::make_shared<Keymap>();
  km->context = std::move(ctx);
  km->keymap = {raw, xkb_keymap_unref};
  km->shift = mask_of(raw, XKB_MOD_NAME_SHIFT);
  km->lock = mask_of(raw, XKB_MOD_NAME_CAPS);
  km->level3 = mask_while_held(raw, XKB_KEY_ISO_Level3_Shift);
  return km;
}

// A dead key types its accent on its own (as a spacing character).
char32_t dead_key_char(xkb_keysym_t sym) {
  // Gives 0 for any keysym not listed, and char_for_scancode then falls back to xkbcommon's own
  // conversion.
  switch (sym) {
    case XKB_KEY_dead_grave: return U'`';
    case XKB_KEY_dead_acute: return U'\u00B4';
    case XKB_KEY_dead_circumflex: return U'^';
    case XKB_KEY_dead_tilde: return U'~';
    case XKB_KEY_dead_diaeresis: return U'\u00A8';
    case XKB_KEY_dead_cedilla: return U'\u00B8';
    case XKB_KEY_dead_abovering: return U'\u02DA';
    case XKB_KEY_dead_macron: return U'\u00AF';
    case XKB_KEY_dead_breve: return U'\u02D8';
    case XKB_KEY_dead_abovedot: return U'\u02D9';
    case XKB_KEY_dead_doubleacute: return U'\u02DD';
    case XKB_KEY_dead_caron: return U'\u02C7';
    case XKB_KEY_dead_ogonek: return U'\u02DB';
    default: return 0;
  }
}

// Declared ahead because has_third_level, defined above it, calls it.
std::optional<char32_t> char_for_scancode(const Keymap& km, uint32_t group, uint16_t scancode, uint32_t level);

// A layout counts as having AltGr only when the keymap has a level-3 mask and some scancode from
// 0x02 to 0x35 gives a character at the AltGr level in this group. Keys that only fall back to
// their first level do not count, because keysym_for_scancode rejects them.
bool has_third_level(const Keymap& km, uint32_t group) {
  if (km.level3 == 0) return false;
  for (uint16_t sc = 0x02; sc <= 0x35; ++sc) {
    if (char_for_scancode(km, group, sc, kLevelAltGr)) return true;
  }
  return false;
}

}  // namespace

// The XKB keycode (evdev code + 8) of a set-1 scancode, 0 when none.
uint32_t xkb_keycode_for_scancode(uint16_t scancode) {
  // Under evdev an XKB keycode is the kernel code plus 8, so every hit below adds the offset; e.g.
  // scancode 0x1E gives 30 + 8 = 38.
  constexpr uint32_t kEvdevOffset = 8;
  if (scancode >= 0x01 && scancode <= 0x58) return scancode + kEvdevOffset;  // evdev codes equal set-1 here
  struct Pair {
    uint16_t scancode;
    uint16_t evdev;
  };
  // Codes outside the direct range are looked up in the two tables below by a linear search; a
  // code found in neither gives 0, which callers treat as no key.
  static constexpr std::array<Pair, 27> kOthers{{
      {0x59, 117},  {0x64, 183},  {0x65, 184},  {0x66, 185},  {0x67, 186},  {0x68, 187},  {0x69, 188},
      {0x6A, 189},  {0x6B, 190},  {0x6C, 191},  {0x6D, 192},  {0x6E, 193},  {0x76, 194},  {0xE01C, 96},
      {0xE01D, 97}, {0xE035, 98}, {0xE037, 99}, {0xE038, 100}, {0xE045, 119}, {0xE047, 102}, {0xE048, 103},
      {0xE049, 104}, {0xE04B, 105}, {0xE04D, 106}, {0xE04F, 107}, {0xE050, 108}, {0xE051, 109},
  }};
  static constexpr std::array<Pair, 10> kMore{{
      {0xE052, 110}, {0xE053, 111}, {0xE05B, 125}, {0xE05C, 126}, {0xE05D, 127},
      {0x70, 93},    {0x73, 89},    {0x79, 92},    {0x7B, 94},    {0x7D, 124},
  }};
  for (const auto& p : kOthers) {
    if (p.scancode == scancode) return p.evdev + kEvdevOffset;
  }
  for (const auto& p : kMore) {
    if (p.scancode == scancode) return p.evdev + kEvdevOffset;
  }
  return 0;
}

namespace {

// The keysym of a set-1 scancode at a level in a keymap's group, or
// XKB_KEY_NoSymbol.
xkb_keysym_t keysym_for_scancode(const Keymap& km, uint32_t group, uint16_t scancode, uint32_t level) {
  // The state is built from nothing: Shift and AltGr as depressed modifiers, Caps Lock as a locked
  // one and the group as the locked layout. The answer therefore never depends on the keys held
  // right now.
  const xkb_keycode_t key = xkb_keycode_for_scancode(scancode);
  if (key == 0 || km.keymap == nullptr) return XKB_KEY_NoSymbol;
  // AltGr asked of a keymap with no level-3 mask has no answer, instead of the plain key's symbol.
  if ((level & kLevelAltGr) != 0 && km.level3 == 0) return XKB_KEY_NoSymbol;
  xkb_mod_mask_t depressed = 0;
  if ((level & kLevelShift) != 0) depressed |= km.shift;
  if ((level & kLevelAltGr) != 0) depressed |= km.level3;
  const xkb_mod_mask_t locked = (level & kLevelCapsLock) != 0 ? km.lock : 0;
  // A new state for each call; every path after it is created releases it before returning.
  xkb_state* st = xkb_state_new(km.keymap.get());
  if (st == nullptr) return XKB_KEY_NoSymbol;
  xkb_state_update_mask(st, depressed, 0, locked, 0, 0, group);
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(st, key);
  // A key that reaches a level only through the AltGr modifiers but does not
  // define that level falls back to its first level in XKB: that is no
  // character of the AltGr level.
  const bool uses_level3 =
      (level & kLevelAltGr) == 0 || xkb_state_key_get_level(st, key, xkb_state_key_get_layout(st, key)) >= 2;
  xkb_state_unref(st);
  // E.g. with AltGr asked, a key whose type has only two levels reports level index 0 or 1 and
  // gives NoSymbol; a key with a third level reports 2 and its symbol is kept.
  return uses_level3 ? sym : XKB_KEY_NoSymbol;
}

// The character of a set-1 scancode at a level in a keymap's group, or none.
std::optional<char32_t> char_for_scancode(const Keymap& km, uint32_t group, uint16_t scancode, uint32_t level) {
  const xkb_keysym_t sym = keysym_for_scancode(km, group, scancode, level);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  // The spacing accent of a dead key is tried first; any other keysym goes through xkbcommon's
  // Unicode conversion.
  char32_t c = dead_key_char(sym);
  if (c == 0) c = xkb_keysym_to_utf32(sym);
  // Control characters below 0x20 and the range 0x7F to 0x9F count as no character, and so does a
  // keysym with no Unicode value (0).
  if (c == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  return c;
}

// The compose table of the user's locale, made once; none when neither the
// locale nor en_US.UTF-8 has one.
xkb_compose_table* compose_table() {
  // A function-local static, so it is built exactly once even with several threads; a failure is
  // kept as null for the life of the process.
  static xkb_compose_table* const table = [] {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (ctx == nullptr) return static_cast<xkb_compose_table*>(nullptr);
    std::string locale = "C";
    // The first non-empty value of LC_ALL, LC_CTYPE and LANG, in that order, picks the locale;
    // with none set, "C" is used.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, under the static's guard
      if (value != nullptr && *value != '\0') {
        locale = value;
        break;
      }
    }
    xkb_compose_table* t = xkb_compose_table_new_from_locale(ctx, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
    // A locale with no compose file falls back to the en_US.UTF-8 table.
    if (t == nullptr) t = xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    xkb_context_unref(ctx);  // the table keeps what it needs
    return t;
  }();
  return table;
}

// The one character the keysyms compose in the table, or none.
std::optional<char32_t> compose_keysyms(xkb_keysym_t dead, xkb_keysym_t key) {
  xkb_compose_table* table = compose_table();
  if (table == nullptr) return std::nullopt;
  xkb_compose_state* st = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
  if (st == nullptr) return std::nullopt;
  // Exactly two keysyms are fed, and only a sequence that is complete after the second counts; a
  // longer sequence, or a first keysym that starts no sequence, gives nothing.
  xkb_compose_state_feed(st, dead);
  xkb_compose_state_feed(st, key);
  std::optional<char32_t> out;
  if (xkb_compose_state_get_status(st) == XKB_COMPOSE_COMPOSED) {
    std::array<char, 16> utf8{};
    const int n = xkb_compose_state_get_utf8(st, utf8.data(), utf8.size());
    const xkb_keysym_t sym = xkb_compose_state_get_one_sym(st);
    // One character only: its keysym when it has one, else the text's.
    char32_t c = sym != XKB_KEY_NoSymbol ? xkb_keysym_to_utf32(sym) : 0;
    // The UTF-8 fallback accepts only text that fits the 16-byte buffer with room left and decodes
    // to exactly one code point; with two code points, i stops short of text.size() and c stays 0.
    if (c == 0 && n > 0 && static_cast<std::size_t>(n) < utf8.size()) {
      const std::string_view text(utf8.data(), static_cast<std::size_t>(n));
      std::size_t i = 0;
      const char32_t first = base::utf8_next(text, i);
      if (i == text.size()) c = first;
    }
    // The same control-character filter as char_for_scancode; 0 fails the first test.
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) out = c;
  }
  xkb_compose_state_unref(st);
  return out;
}

// A keysym is dead when it lies in either of the two ranges below; XKB_KEY_NoSymbol lies in
// neither, so a lookup that found nothing is never dead.
bool is_dead_keysym(xkb_keysym_t sym) {
  return (sym >= XKB_KEY_dead_grave && sym <= 0xfe6f) || (sym >= XKB_KEY_dead_a && sym <= XKB_KEY_dead_longsolidusoverlay);
}

}  // namespace

// Shared unchanged by every copy of a layout, so a layout keeps working after the server's keymap
// changes.
struct SystemKeyboardLayout::State {
  KeymapPtr keymap;  // never null
  // The effective layout index at the time the layout was read; every lookup uses this group.
  uint32_t group = 0;
};

// has_altgr_ is worked out once, here, by scanning the scancode range; a layout with no state has
// no AltGr.
SystemKeyboardLayout::SystemKeyboardLayout(std::shared_ptr<const State> state) : state_(std::move(state)) {
  has_altgr_ = state_ != nullptr && has_third_level(*state_->keymap, state_->group);
}

// A layout made with no state, as current() returns on failure, answers nothing for every key.
std::optional<char32_t> SystemKeyboardLayout::char_for(uint16_t scancode, uint32_t level) const {
  if (state_ == nullptr) return std::nullopt;
  return char_for_scancode(*state_->keymap, state_->group, scancode, level);
}

// A key with no symbol at that level is never dead.
bool SystemKeyboardLayout::dead_key(uint16_t scancode, uint32_t level) const {
  return state_ != nullptr && is_dead_keysym(keysym_for_scancode(*state_->keymap, state_->group, scancode, level));
}

// Both keys are looked up in the layout's one group; the first must give a dead keysym and the
// second any keysym, or there is nothing to compose.
std::optional<char32_t> SystemKeyboardLayout::compose(uint16_t dead, uint32_t dead_level, uint16_t scancode,
                                                      uint32_t level) const {
  if (state_ == nullptr) return std::nullopt;
  const xkb_keysym_t accent = keysym_for_scancode(*state_->keymap, state_->group, dead, dead_level);
  const xkb_keysym_t key = keysym_for_scancode(*state_->keymap, state_->group, scancode, level);
  if (!is_dead_keysym(accent) || key == XKB_KEY_NoSymbol) return std::nullopt;
  return compose_keysyms(accent, key);
}

namespace {

// The connection to the X server, its core keyboard and the keymap last read.
class XServerKeyboard {
 public:
  // Closes the connection when the process-wide instance is destroyed.
  ~XServerKeyboard() { disconnect(); }

  // The mutex guards the connection, device and cached keymap, which every caller shares.
  SystemKeyboardLayout current() {
    std::lock_guard lock(mutex_);
    // A connection in error is dropped and opened again below, so a lost link recovers on the next
    // call.
    if (conn_ != nullptr && xcb_connection_has_error(conn_) != 0) disconnect();
    // An empty layout has no state and answers nothing.
    if (conn_ == nullptr && !connect()) return {};
    // The state request is a round trip: every keymap announcement the server
    // made before it has arrived by the time its answer has.
    xkb_state* state = keymap_ != nullptr ? xkb_x11_state_new_from_device(keymap_->keymap.get(), conn_, device_) : nullptr;
    // With no cached keymap, the keymap is compiled whatever events arrived.
    bool changed = keymap_ == nullptr;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      // Masking off the top bit ignores the flag on events sent by other clients. All XKB events
      // share one base type code, so a new keyboard or a map change both count as a change.
      if ((ev->response_type & 0x7F) == xkb_event_base_) changed = true;
      free(ev);  // NOLINT(cppcoreguidelines-no-malloc): xcb's own allocation
    }
    if (changed) {
      // The state built on the old keymap is dropped; the group must come from a state on the new
      // one.
      if (state != nullptr) xkb_state_unref(state);
      keymap_ = wrap(context_, xkb_x11_keymap_new_from_device(context_.get(), conn_, device_,
                                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (keymap_ == nullptr) return {};
      state = xkb_x11_state_new_from_device(keymap_->keymap.get(), conn_, device_);
    }
    if (state == nullptr) return {};
    // The effective layout includes latched and locked group changes, so the result follows the
    // group the user has switched to.
    const uint32_t group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_state_unref(state);
    return SystemKeyboardLayout(std::make_shared<const SystemKeyboardLayout::State>(keymap_, group));
  }

 private:
  // Every failure tears down through disconnect, which leaves conn_ null so the next current()
  // tries again.
  bool connect() {
    // With a null display name, xcb takes the server from the DISPLAY environment variable.
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_) != 0) {
      disconnect();
      return false;
    }
    // The context lasts across reconnects and is only made the first time.
    if (context_ == nullptr) context_ = new_context();
    uint8_t event_base = 0;
    if (context_ == nullptr ||
        xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &event_base,
                                    nullptr) == 0) {
      disconnect();
      return false;
    }
    xkb_event_base_ = event_base;
    // Negative when the server reports no core keyboard.
    device_ = xkb_x11_get_core_keyboard_device_id(conn_);
    if (device_ < 0) {
      disconnect();
      return false;
    }
    // Asks for new-keyboard and map notifications, with the map notices covering the parts listed;
    // these are the events current() counts as a change.
    constexpr uint16_t kEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr uint16_t kMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                   XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                   XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    xcb_xkb_select_events_aux(conn_, static_cast<xcb_xkb_device_spec_t>(device_), kEvents, 0, kEvents, kMapParts,
                              kMapParts, &details);
    // Makes the next current() compile the keymap from the new connection.
    keymap_.reset();
    return true;
  }

  void disconnect() {
    keymap_.reset();
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  std::shared_ptr<xkb_context> context_;
  // -1 until connect finds the core keyboard.
  int32_t device_ = -1;
  // The type code that every XKB event on this connection carries.
  uint8_t xkb_event_base_ = 0;
  // The last compiled keymap, shared with the layouts already handed out; null makes current()
  // recompile.
  KeymapPtr keymap_;
};

}  // namespace

// One function-local instance for the whole process: the connection opens on the first call and
// stays open.
SystemKeyboardLayout current_keyboard_layout() {
  static XServerKeyboard server;
  return server.current();
}

}  // namespace vt::platform
