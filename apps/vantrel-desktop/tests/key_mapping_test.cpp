// Captured keys to X11 keysyms: the scancode table, the US fallback, levels,
// AltGr, held keys and key combinations.
#include "input/key_mapping.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace vt::keys {
namespace {

// A layout given as a table of (scancode, level) -> character, with its
// dead keys and a table of (accent, character) -> composed character.
class TableLayout : public KeyboardLayout {
 public:
  // Takes each table by value and moves it in. The dead-key set and the composition table default
  // to empty, so a layout given only characters has no dead keys and never composes.
  TableLayout(std::map<std::pair<uint16_t, uint32_t>, char32_t> chars, bool altgr,
              std::set<std::pair<uint16_t, uint32_t>> dead = {},
              std::map<std::pair<char32_t, char32_t>, char32_t> composed = {})
      : chars_(std::move(chars)), altgr_(altgr), dead_(std::move(dead)), composed_(std::move(composed)) {}
  // Looks up only the exact (scancode, level) pair and returns nullopt when it is absent. Falling
  // back to another level or to the US table is left to the code under test, which is what
  // LevelBitsReachTheLayout checks.
  std::optional<char32_t> char_for(uint16_t sc, uint32_t level) const override {
    const auto it = chars_.find({sc, level});
    if (it == chars_.end()) return std::nullopt;
    return it->second;
  }
  // Reports the flag given at construction. AltGrAndCommandModifiers shows that this flag decides
  // whether Right Alt acts as AltGr or as Alt_R.
  bool has_altgr() const override { return altgr_; }
  // True only for the (scancode, level) pairs listed in the dead set. The same scancode at an
  // unlisted level is an ordinary character key.
  bool dead_key(uint16_t sc, uint32_t level) const override { return dead_.contains({sc, level}); }
  // Composes only when the first key is listed as dead, both keys have a character at their
  // levels, and the (accent, character) pair is in the table. For example, kGerman gives (0x0D, 0)
  // the accent ´ and (0x12, 0) the letter e, and the pair (´, e) yields é. Any missing piece gives
  // nullopt.
  std::optional<char32_t> compose(uint16_t dead, uint32_t dead_level, uint16_t sc, uint32_t level) const override {
    const auto accent = char_for(dead, dead_level);
    const auto c = char_for(sc, level);
    if (!dead_key(dead, dead_level) || !accent || !c) return std::nullopt;
    const auto it = composed_.find({*accent, *c});
    if (it == composed_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Keyed by (scancode, level), so each level combination of a key holds its own character.
  std::map<std::pair<uint16_t, uint32_t>, char32_t> chars_;
  bool altgr_;
  // The dead keys and the composition table are separate from the characters. A dead key still
  // needs an entry in the character table to have an accent to compose from.
  std::set<std::pair<uint16_t, uint32_t>> dead_;
  std::map<std::pair<char32_t, char32_t>, char32_t> composed_;
};

// With empty tables and no AltGr, char_for always returns nullopt, so every character in these
// runs comes from the US table.
const TableLayout kNoLayout({}, false);  // everything from the US fallback

// The third field is false for ordinary events; AltGrAndCommandModifiers passes true for the
// synthetic left Ctrl that accompanies AltGr. The keysym field used by keys without a scancode
// stays at its default.
HookKeyEvent down(uint16_t sc) { return {sc, true, false}; }
HookKeyEvent up(uint16_t sc) { return {sc, false, false}; }

// Feeds the events in order through key_event_to_keysyms with one shared KeyState and concatenates
// every result. Because the state lives outside, a test can chain calls and keep Caps Lock, held
// keys and a waiting accent between them.
std::vector<KeyEvent> run(KeyState& s, std::initializer_list<HookKeyEvent> events, const KeyboardLayout& l,
                          HeldKeys held = HeldKeys::SendOnce) {
  std::vector<KeyEvent> out;
  for (const auto& e : events) {
    for (const auto& k : key_event_to_keysyms(s, e, l, held)) out.push_back(k);
  }
  return out;
}

// A code with 0xE0 in its high byte is its own entry, not an alias of its low byte: 0x1C and
// 0xE01C, for instance, map to different keysyms. A Character entry carries no keysym, since its
// keysym is resolved later through the layout or the US table. An empty KeyClass is the result for
// an unmapped code.
TEST(KeyMapping, ScancodeTable) {
  using K = KeyClass::Kind;
  using M = ModifierClass;
  const std::pair<uint16_t, KeyClass> cases[] = {
      {0x01, {K::Plain, 0xFF1B}},          {0x0E, {K::Plain, 0xFF08}},          {0x0F, {K::Plain, 0xFF09}},
      {0x1C, {K::Plain, 0xFF0D}},          {0x1D, {K::Modifier, 0xFFE3, M::Control}},
      {0x2A, {K::Modifier, 0xFFE1, M::Shift}}, {0x36, {K::Modifier, 0xFFE2, M::Shift}},
      {0x38, {K::Modifier, 0xFFE9, M::Alt}}, {0x3A, {K::Modifier, 0xFFE5, M::CapsLock}},
      {0x3B, {K::Plain, 0xFFBE}},          {0x44, {K::Plain, 0xFFC7}},          {0x45, {K::Plain, 0xFF7F}},
      {0x46, {K::Plain, 0xFF14}},          {0x57, {K::Plain, 0xFFC8}},          {0x58, {K::Plain, 0xFFC9}},
      {0x64, {K::Plain, 0xFFCA}},          {0x6E, {K::Plain, 0xFFD4}},          {0x76, {K::Plain, 0xFFD5}},
      {0xE01C, {K::Plain, 0xFF8D}},        {0xE01D, {K::Modifier, 0xFFE4, M::Control}},
      {0xE037, {K::Plain, 0xFF61}},        {0xE038, {K::Modifier, 0xFFEA, M::Alt}},
      {0xE045, {K::Plain, 0xFF13}},        {0xE047, {K::Plain, 0xFF50}},        {0xE048, {K::Plain, 0xFF52}},
      {0xE049, {K::Plain, 0xFF55}},        {0xE04B, {K::Plain, 0xFF51}},        {0xE04D, {K::Plain, 0xFF53}},
      {0xE04F, {K::Plain, 0xFF57}},        {0xE050, {K::Plain, 0xFF54}},        {0xE051, {K::Plain, 0xFF56}},
      {0xE052, {K::Plain, 0xFF63}},        {0xE053, {K::Plain, 0xFFFF}},
      {0xE05B, {K::Modifier, 0xFFEB, M::Super}}, {0xE05C, {K::Modifier, 0xFFEC, M::Super}},
      {0xE05D, {K::Plain, 0xFF67}},
      // character keys: the keypad too, never keypad keysyms
      {0x02, {K::Character}}, {0x0D, {K::Character}}, {0x10, {K::Character}}, {0x1B, {K::Character}},
      {0x1E, {K::Character}}, {0x29, {K::Character}}, {0x2B, {K::Character}}, {0x35, {K::Character}},
      {0x37, {K::Character}}, {0x39, {K::Character}}, {0x47, {K::Character}}, {0x53, {K::Character}},
      {0x56, {K::Character}}, {0xE035, {K::Character}},
      // unmapped
      {0x00, {}}, {0x54, {}}, {0x59, {}}, {0x63, {}}, {0x6F, {}}, {0x77, {}}, {0xE02A, {}}, {0xE036, {}},
      {0xFFFF, {}},
  };
  // Prints the failing scancode in hex, the way the table writes it.
  for (const auto& [sc, want] : cases) EXPECT_EQ(scancode_to_keysym(sc), want) << std::hex << sc;
}

// scancode_char takes the layout's character (if any), the scancode and the Shift state. With no
// layout character it picks the US character for that Shift state, and it returns nullopt for keys
// that are not character keys or are unmapped.
TEST(KeyMapping, UsFallbackAndCharacterKeysyms) {
  const std::tuple<uint16_t, bool, std::optional<char32_t>> cases[] = {
      {0x02, false, U'1'}, {0x03, true, U'@'},  {0x0D, true, U'+'},  {0x10, false, U'q'}, {0x1B, true, U'}'},
      {0x1E, true, U'A'},  {0x28, true, U'"'},  {0x29, true, U'~'},  {0x2B, false, U'\\'}, {0x56, true, U'|'},
      {0x2C, false, U'z'}, {0x35, true, U'?'},  {0x37, true, U'*'},  {0x39, true, U' '},  {0x47, true, U'7'},
      {0x4A, false, U'-'}, {0x4E, true, U'+'},  {0x52, false, U'0'}, {0x53, false, U'.'}, {0xE035, true, U'/'},
      {0x0E, false, std::nullopt}, {0x1C, false, std::nullopt}, {0x2A, true, std::nullopt},
      {0x54, false, std::nullopt}, {0x01, false, std::nullopt},
  };
  for (const auto& [sc, shift, want] : cases) EXPECT_EQ(scancode_char(std::nullopt, sc, shift), want) << std::hex << sc;
  // A character from the layout is returned unchanged, and the US table is not consulted.
  EXPECT_EQ(scancode_char(U'\u00E9', 0x03, false), U'\u00E9');  // the layout's character wins

  // Backspace (8) and Delete (127) both become 0xFF08, and line feed (10) and carriage return (13)
  // both become 0xFF0D. Printable Latin-1 maps to itself, both 0x20–0x7E and 0xA0–0xFF. Other
  // control codes and anything above 0xFF become 0x1000000 plus the code point, so 0x1F gives
  // 0x100001F and € (U+20AC) gives 0x10020AC.
  const std::pair<char32_t, uint32_t> syms[] = {
      {8, 0xFF08},     {127, 0xFF08},   {9, 0xFF09},      {10, 0xFF0D},     {13, 0xFF0D},     {27, 0xFF1B},
      {U' ', 0x20},    {U'~', 0x7E},    {0xA0, 0xA0},     {U'\u00FF', 0xFF}, {0x1F, 0x100001F}, {0x80, 0x1000080},
      {0x100, 0x1000100}, {U'\u20AC', 0x10020AC}, {U'\U0001F600', 0x101F600},
  };
  for (const auto& [c, sym] : syms) EXPECT_EQ(keysym_for_char(c), sym) << std::hex << static_cast<uint32_t>(c);
}

// The level is a set of OR-ed bits. The table and the expected output tie 0x1 to Shift, 0x100 to
// Caps Lock and 0x10000 to AltGr, so Shift with Caps Lock on asks for 0x101.
TEST(KeyMapping, LevelBitsReachTheLayout) {
  // Each level combination asks for its own character.
  const TableLayout layout({{{0x10, 0}, U'q'},
                            {{0x10, 0x1}, U'Q'},
                            {{0x10, 0x100}, U'C'},
                            {{0x10, 0x101}, U'c'},
                            {{0x10, 0x10000}, U'@'},
                            {{0x10, 0x10001}, U'\u03A9'},
                            {{0x12, 0x10000}, U'\u20AC'}},
                           true);
  // One KeyState serves every run below, so the Caps Lock toggle and the held keys carry from one
  // check to the next.
  KeyState s;
  EXPECT_EQ(run(s, {down(0x10), up(0x10)}, layout), (std::vector<KeyEvent>{{'q', true}, {'q', false}}));
  // Shift sends its own keysym first, and the letter is then looked up at level 0x1.
  EXPECT_EQ(run(s, {down(0x2A), down(0x10), up(0x10), up(0x2A)}, layout),
            (std::vector<KeyEvent>{{0xFFE1, true}, {'Q', true}, {'Q', false}, {0xFFE1, false}}));
  // Caps Lock is the window's own toggle: press and release turn it on.
  EXPECT_EQ(run(s, {down(0x3A), up(0x3A), down(0x10), up(0x10)}, layout),
            (std::vector<KeyEvent>{{0xFFE5, true}, {0xFFE5, false}, {'C', true}, {'C', false}}));
  // Caps Lock is on after a single press and release.
  EXPECT_TRUE(s.caps_lock);
  // Right Shift with Caps Lock on asks for level 0x101, which gives 'c'. Its keysym 0xFFE2 is the
  // one the scancode table gives 0x36.
  EXPECT_EQ(run(s, {down(0x36), down(0x10)}, layout), (std::vector<KeyEvent>{{0xFFE2, true}, {'c', true}}));
  // Releases everything and taps Caps Lock again to turn it off; the keysyms sent are not checked.
  run(s, {up(0x10), up(0x36), down(0x3A), up(0x3A)}, layout);
  EXPECT_FALSE(s.caps_lock);
  // AltGr (+Shift) levels; the euro sign beyond Latin-1.
  EXPECT_EQ(run(s, {down(0xE038), down(0x10), up(0x10), down(0x2A), down(0x10), up(0x10), up(0x2A), down(0x12),
                    up(0x12), up(0xE038)},
                layout),
            (std::vector<KeyEvent>{{'@', true}, {'@', false}, {0xFFE1, true}, {0x10003A9, true}, {0x10003A9, false},
                                   {0xFFE1, false}, {0x10020AC, true}, {0x10020AC, false}}));
  // In the AltGr run above, Right Alt itself sends nothing, and Ω (U+03A9) goes out as 0x10003A9.
  // After that run every key, AltGr included, has been released.
  EXPECT_TRUE(s.pressed.empty());
  // A level the layout lacks falls back to the Shift-only level, then to US.
  EXPECT_EQ(run(s, {down(0xE038), down(0x11), up(0x11), up(0xE038)}, layout),
            (std::vector<KeyEvent>{{'w', true}, {'w', false}}));
}

TEST(KeyMapping, AltGrAndCommandModifiers) {
  // The two layouts share the level-0 q; only de has AltGr and an AltGr level.
  const TableLayout de({{{0x10, 0}, U'q'}, {{0x10, 0x10000}, U'@'}}, true);
  const TableLayout us({{{0x10, 0}, U'q'}}, false);
  KeyState s;
  // The synthetic left Ctrl of AltGr is dropped; Right Alt is held unsent.
  EXPECT_EQ(run(s, {{0x1D, true, true}, down(0xE038), down(0x10), up(0x10), {0x1D, false, true}, up(0xE038)}, de),
            (std::vector<KeyEvent>{{'@', true}, {'@', false}}));
  // Neither the dropped synthetic Ctrl nor the unsent Right Alt leaves an entry behind in pressed.
  EXPECT_TRUE(s.pressed.empty());
  // On a layout without AltGr, Right Alt is Alt_R and a command modifier.
  EXPECT_EQ(run(s, {down(0xE038), down(0x10), up(0x10), up(0xE038)}, us),
            (std::vector<KeyEvent>{{0xFFEA, true}, {'q', true}, {'q', false}, {0xFFEA, false}}));
  // Ctrl, Alt or Super turn Caps Lock and AltGr off: Ctrl+C stays c.
  s.caps_lock = true;
  // The layout de has no entry for 0x2E, so the 'c' comes from the US table at level 0, with Caps
  // Lock ignored while Ctrl is held.
  EXPECT_EQ(run(s, {down(0x1D), down(0x2E), up(0x2E), up(0x1D)}, de),
            (std::vector<KeyEvent>{{0xFFE3, true}, {'c', true}, {'c', false}, {0xFFE3, false}}));
  // With Super held, Right Alt on de still sends nothing, but q is read at level 0 rather than the
  // AltGr level that would give '@'.
  EXPECT_EQ(run(s, {down(0xE05B), down(0xE038), down(0x10), up(0x10), up(0xE038), up(0xE05B)}, de),
            (std::vector<KeyEvent>{{0xFFEB, true}, {'q', true}, {'q', false}, {0xFFEB, false}}));
  // Turns Caps Lock off again so the direct modifier checks below start from a clean toggle.
  s.caps_lock = false;

  // Inserts Right Alt into pressed directly, without a mapped press, so that the modifier queries
  // see it held.
  s.pressed[0xE038] = {false, 0};
  // The same held key counts as AltGr on a layout with AltGr and as Alt on one without. Only in
  // the second case is it a command modifier.
  EXPECT_TRUE(modifier_held(s, ModifierClass::AltGr, de));
  EXPECT_FALSE(modifier_held(s, ModifierClass::Alt, de));
  EXPECT_FALSE(any_command_modifier_held(s, de));
  EXPECT_FALSE(modifier_held(s, ModifierClass::AltGr, us));
  EXPECT_TRUE(modifier_held(s, ModifierClass::Alt, us));
  EXPECT_TRUE(any_command_modifier_held(s, us));
}

TEST(KeyMapping, HeldKeysRepeatsAndReleases) {
  KeyState s;
  // Auto-repeat sends one press; a release sends the keysym that was pressed.
  EXPECT_EQ(run(s, {down(0x1E), down(0x1E), down(0x1E), up(0x1E)}, kNoLayout),
            (std::vector<KeyEvent>{{'a', true}, {'a', false}}));
  // Shift is released before A, yet the A release still sends 'A', the keysym its press sent.
  EXPECT_EQ(run(s, {down(0x2A), down(0x1E), up(0x2A), up(0x1E)}, kNoLayout),
            (std::vector<KeyEvent>{{0xFFE1, true}, {'A', true}, {0xFFE1, false}, {'A', false}}));
  // A release without its press, and an unmapped key, send nothing.
  EXPECT_TRUE(run(s, {up(0x30), down(0x54), up(0x54)}, kNoLayout).empty());
  // Pause and Num Lock by their own codes.
  EXPECT_EQ(run(s, {down(0xE045), down(0x45)}, kNoLayout), (std::vector<KeyEvent>{{0xFF13, true}, {0xFF7F, true}}));
  // Releases the two toggle keys so that pressed holds only what the next lines add.
  run(s, {up(0xE045), up(0x45)}, kNoLayout);

  // Holds Shift, a and the unmapped 0x54 before everything is released at once.
  run(s, {down(0x2A), down(0x1E), down(0x54)}, kNoLayout);
  s.caps_lock = true;
  // Overwrites a's entry as a sent press of 0x61, which release_all_keys then reports as that
  // keysym's release.
  s.pressed[0x1E] = {true, 0x61};
  // Only the a and Shift releases come out, in this order; the unmapped 0x54 adds nothing.
  EXPECT_EQ(release_all_keys(s), (std::vector<KeyEvent>{{0x61, false}, {0xFFE1, false}}));
  EXPECT_TRUE(s.pressed.empty());
  // Releasing every key leaves the Caps Lock toggle unchanged.
  EXPECT_TRUE(s.caps_lock);
}

// A German layout's dead keys: ´ (0x0D) and, with Shift, ` ; ^ (0x29).
const TableLayout kGerman(
    {{{0x0D, 0}, U'\u00B4'}, {{0x0D, 0x1}, U'`'}, {{0x29, 0}, U'^'}, {{0x12, 0}, U'e'}, {{0x12, 0x1}, U'E'},
     {{0x1E, 0}, U'a'}, {{0x16, 0}, U'u'}, {{0x10, 0}, U'q'}, {{0x39, 0}, U' '}, {{0x2E, 0}, U'c'},
     {{0x10, 0x10000}, U'@'}},
    true, {{0x0D, 0}, {0x0D, 0x1}, {0x29, 0}},
    {{{U'\u00B4', U'e'}, U'\u00E9'}, {{U'\u00B4', U'E'}, U'\u00C9'}, {{U'^', U'a'}, U'\u00E2'},
     {{U'`', U'u'}, U'\u00F9'}});

// What the keys type, as text, from the keysyms pressed (Latin-1 and
// 0x1000000 + code point; BackSpace as "<BS>").
std::u32string typed(const std::vector<KeyEvent>& keys) {
  std::u32string out;
  for (const KeyEvent& k : keys) {
    // Only presses add text, so a balanced press and release counts once.
    if (!k.down) continue;
    // Keysyms from 0x100 up to just below 0x1000000 other than BackSpace, such as Shift, add
    // nothing.
    if (k.keysym == 0xFF08) out += U"<BS>";
    else if (k.keysym >= 0x1000000) out += static_cast<char32_t>(k.keysym - 0x1000000);
    else if (k.keysym < 0x100) out += static_cast<char32_t>(k.keysym);
  }
  return out;
}

// Each case runs on a fresh KeyState with kGerman. A dead key sends nothing until the next
// character key, which either composes with it or sends the accent followed by itself. "^ ´ e"
// shows that a second dead key arriving while one waits is sent as its accent rather than waiting
// in turn, since otherwise ´ e would compose.
TEST(KeyMapping, DeadKeysComposeWithTheNextKey) {
  const uint16_t acute = 0x0D, circumflex = 0x29, shift = 0x2A, ctrl = 0x1D;
  struct Case {
    const char* what;
    std::vector<HookKeyEvent> events;
    std::u32string text;
  };
  // tap is a press followed at once by its release.
  const auto tap = [](uint16_t sc) { return std::vector<HookKeyEvent>{down(sc), up(sc)}; };
  // Joins the pieces into one event list, in the order given.
  const auto seq = [](std::initializer_list<std::vector<HookKeyEvent>> parts) {
    std::vector<HookKeyEvent> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Shift around e: the Shift press in between does not end the wait, so ´ composes with E at
  // level 0x1 to give É.
  const std::vector<HookKeyEvent> shifted_e = {down(shift), down(0x12), up(0x12), up(shift)};
  // The Shift level of 0x0D is also dead and carries `, which composes with u.
  const std::vector<HookKeyEvent> shifted_acute = {down(shift), down(acute), up(acute), up(shift)};
  const Case cases[] = {
      {"´ e", seq({tap(acute), tap(0x12)}), U"\u00E9"},
      {"^ a", seq({tap(circumflex), tap(0x1E)}), U"\u00E2"},
      {"` u (Shift+´)", seq({shifted_acute, tap(0x16)}), U"\u00F9"},
      {"´ Shift+E: the modifier leaves the accent waiting", seq({tap(acute), shifted_e}), U"\u00C9"},
      {"´ q: nothing composed, the accent then the key", seq({tap(acute), tap(0x10)}), U"\u00B4q"},
      {"^ space: the accent", seq({tap(circumflex), tap(0x39)}), U"^"},
      {"^ ^: both accents", seq({tap(circumflex), tap(circumflex)}), U"^^"},
      {"^ ´ e: both accents, then e", seq({tap(circumflex), tap(acute), tap(0x12)}), U"^\u00B4e"},
      {"´ BackSpace: the accent dropped", seq({tap(acute), tap(0x0E), tap(0x1E)}), U"<BS>a"},
      {"´ AltGr+q: nothing composed", seq({tap(acute), {down(0xE038), down(0x10), up(0x10), up(0xE038)}}),
       U"\u00B4@"},
      {"Ctrl+´ is no dead key", seq({{down(ctrl)}, tap(acute), {up(ctrl)}, tap(0x12)}), U"\u00B4e"},
      {"´ Ctrl+c: the accent, then the combination", seq({tap(acute), {down(ctrl)}, tap(0x2E), {up(ctrl)}}),
       U"\u00B4c"},
      {"´ then a key without a scancode", seq({tap(acute), {{0xF0BB, true, false, '('}, {0xF0BB, false}}}),
       U"\u00B4("},
  };
  // A fresh state per case keeps one case's waiting accent or toggle out of the next.
  for (const Case& c : cases) {
    KeyState s;
    std::vector<KeyEvent> out;
    for (const HookKeyEvent& e : c.events) {
      for (const KeyEvent& k : key_event_to_keysyms(s, e, kGerman)) out.push_back(k);
    }
    EXPECT_EQ(typed(out), c.text) << c.what;
    // Every press is released, the release naming what the press sent.
    std::map<uint32_t, int> held;
    // Counts each keysym up on press and down on release; every count must end at zero.
    for (const KeyEvent& k : out) held[k.keysym] += k.down ? 1 : -1;
    for (const auto& [sym, n] : held) EXPECT_EQ(n, 0) << c.what << ": keysym " << std::hex << sym;
    EXPECT_TRUE(s.pressed.empty()) << c.what;
    // No accent may still be waiting once a case ends.
    EXPECT_FALSE(s.dead) << c.what;
  }
  // The composed character's release names it, whatever comes between.
  KeyState s;
  // The composed é goes out as 0xE9 on its press. Its release, coming after 'a' has been pressed,
  // still sends 0xE9 rather than 'e'.
  EXPECT_EQ(run(s, {down(acute), up(acute), down(0x12), down(0x1E), up(0x12), up(0x1E)}, kGerman),
            (std::vector<KeyEvent>{{0xE9, true}, {'a', true}, {0xE9, false}, {'a', false}}));
  // Focus loss drops a waiting accent.
  run(s, {down(acute), up(acute)}, kGerman);
  // After the tap the accent is waiting and nothing has been sent.
  EXPECT_TRUE(s.dead);
  // release_all_keys also clears the waiting accent, so the next e is typed plain.
  release_all_keys(s);
  EXPECT_EQ(typed(run(s, {down(0x12), up(0x12)}, kGerman)), U"e");
}

// The fourth field of a HookKeyEvent carries the keysym for keys without a scancode. That keysym
// is sent as is, both below and above 0x1000000.
TEST(KeyMapping, KeysWithoutAScancodeSendTheirKeysym) {
  KeyState s;
  // A keypad parenthesis, and a key code bound for the moment to é (its
  // release names the keysym of its press).
  EXPECT_EQ(run(s, {{0xF0BB, true, false, 0x28}, {0xF0BB, false, false, 0x28}, {0xF008, true, false, 0xE9},
                    {0xF008, false, false, 0xE9}, {0xF008, true, false, 0x10020AC}, {0xF008, false, false, 0x10020AC}},
                kNoLayout),
            (std::vector<KeyEvent>{{0x28, true}, {0x28, false}, {0xE9, true}, {0xE9, false}, {0x10020AC, true},
                                   {0x10020AC, false}}));
  // Such keys are tracked in pressed as well, and their releases remove them.
  EXPECT_TRUE(s.pressed.empty());
  // Held with Shift, released after it.
  EXPECT_EQ(run(s, {down(0x2A), {0xF0BB, true, false, 0x28}, up(0x2A), {0xF0BB, false, false, 0x28}}, kNoLayout),
            (std::vector<KeyEvent>{{0xFFE1, true}, {0x28, true}, {0xFFE1, false}, {0x28, false}}));
}

// SendOnce drops repeated presses, while Repeat sends every repeated press of a key that is not a
// modifier. Modifiers and Caps Lock go out once under both modes, and an unmapped key sends
// nothing under either.
TEST(KeyMapping, HeldKeysRepeatWhereTheRemoteSideWantsIt) {
  struct Case {
    const char* what;
    std::vector<HookKeyEvent> events;
    std::vector<KeyEvent> once, repeat;
  };
  const KeyEvent x_down{'x', true}, x_up{'x', false}, shift_down{0xFFE1, true}, shift_up{0xFFE1, false};
  const Case cases[] = {
      {"x held", {down(0x2D), down(0x2D), down(0x2D), up(0x2D)}, {x_down, x_up}, {x_down, x_down, x_down, x_up}},
      {"BackSpace held", {down(0x0E), down(0x0E), up(0x0E)}, {{0xFF08, true}, {0xFF08, false}},
       {{0xFF08, true}, {0xFF08, true}, {0xFF08, false}}},
      {"Shift held is not repeated, the key under it is",
       {down(0x2A), down(0x2A), down(0x2D), down(0x2D), down(0x2A), up(0x2D), up(0x2A)},
       {shift_down, {'X', true}, {'X', false}, shift_up},
       {shift_down, {'X', true}, {'X', true}, {'X', false}, shift_up}},
      {"Caps Lock held toggles once", {down(0x3A), down(0x3A), down(0x3A), up(0x3A)},
       {{0xFFE5, true}, {0xFFE5, false}}, {{0xFFE5, true}, {0xFFE5, false}}},
      {"an unmapped key held sends nothing", {down(0x54), down(0x54), up(0x54)}, {}, {}},
      {"a key without a scancode held",
       {{0xF0BB, true, false, 0x28}, {0xF0BB, true, false, 0x28}, {0xF0BB, false, false, 0x28}},
       {{0x28, true}, {0x28, false}}, {{0x28, true}, {0x28, true}, {0x28, false}}},
      {"Up held", {down(0xE048), down(0xE048), up(0xE048)}, {{0xFF52, true}, {0xFF52, false}},
       {{0xFF52, true}, {0xFF52, true}, {0xFF52, false}}},
  };
  for (const Case& c : cases) {
    for (const HeldKeys held : {HeldKeys::SendOnce, HeldKeys::Repeat}) {
      KeyState s;
      std::vector<KeyEvent> out;
      for (const HookKeyEvent& e : c.events) {
        for (const KeyEvent& k : key_event_to_keysyms(s, e, kNoLayout, held)) out.push_back(k);
      }
      EXPECT_EQ(out, held == HeldKeys::Repeat ? c.repeat : c.once) << c.what;
      // Only the Caps Lock case may leave the toggle on, and the case is picked by the start of
      // its description.
      EXPECT_EQ(s.caps_lock, std::string(c.what).starts_with("Caps")) << c.what;
    }
  }
  // Through a frame, as the VNC view maps its keys.
  KeyState s;
  const HookKeyEvent held[] = {down(0x2D), down(0x2D), up(0x2D)};
  // map_frame_keys passes the HeldKeys mode through to the key mapping, so the repeated x press
  // survives.
  EXPECT_EQ(map_frame_keys(s, held, kNoLayout, false, HeldKeys::Repeat).keys,
            (std::vector<KeyEvent>{x_down, x_down, x_up}));
}

// With Ctrl and Alt held, the main Return press sets toggle_full_screen and is not sent at all,
// while keypad Enter (0xE01C) is still sent as 0xFF8D.
TEST(KeyMapping, FrameKeysToggleFullScreenAndSwapControlCommand) {
  KeyState s;
  const HookKeyEvent events[] = {down(0x1D), down(0x38), down(0x1C), up(0x1C), down(0xE01C), up(0xE01C),
                                 up(0x38),   up(0x1D)};
  FrameKeys f = map_frame_keys(s, events, kNoLayout, false);
  EXPECT_TRUE(f.toggle_full_screen);
  EXPECT_EQ(f.keys, (std::vector<KeyEvent>{{0xFFE3, true}, {0xFFE9, true}, {0xFF8D, true}, {0xFF8D, false},
                                           {0xFFE9, false}, {0xFFE3, false}}));
  const HookKeyEvent swapped[] = {down(0xE01D), down(0xE05B), down(0x1C), up(0x1C), up(0xE05B), up(0xE01D)};
  // With the swap on, right Ctrl goes out as 0xFFEC and left Super as 0xFFE3. Return is then sent
  // as 0xFF0D and does not toggle full screen.
  f = map_frame_keys(s, swapped, kNoLayout, true);
  EXPECT_FALSE(f.toggle_full_screen);
  EXPECT_EQ(f.keys, (std::vector<KeyEvent>{{0xFFEC, true}, {0xFFE3, true}, {0xFF0D, true}, {0xFF0D, false},
                                           {0xFFE3, false}, {0xFFEC, false}}));
  // A keysym that is neither Control nor Command passes through the swap unchanged.
  EXPECT_EQ(swap_control_command(0xFFE1), 0xFFE1u);
}

TEST(KeyMapping, KeyCombos) {
  const uint32_t ctrl_alt[] = {0xFFE3, 0xFFE9};
  // Presses the modifiers in the given order, then presses and releases the key, then releases the
  // modifiers in reverse order.
  EXPECT_EQ(build_key_combo(ctrl_alt, 0xFFFF),
            (std::vector<KeyEvent>{{0xFFE3, true}, {0xFFE9, true}, {0xFFFF, true}, {0xFFFF, false},
                                   {0xFFE9, false}, {0xFFE3, false}}));
  // With no modifiers the combination is just the key's press and release.
  EXPECT_EQ(build_key_combo({}, 'v'), (std::vector<KeyEvent>{{'v', true}, {'v', false}}));
}

}  // namespace
}  // namespace vt::keys

namespace vt::keys {
namespace {

TEST(KeyMapping, FrameWithoutAnXServerTypesThroughTheUsLayout) {
#ifndef _WIN32
  // Without DISPLAY, no X server can supply a layout, so drain_frame_keys has to use the US table.
  unsetenv("DISPLAY");
#endif
  KeyState s;
  // Before capture is turned on, draining yields no keys.
  EXPECT_TRUE(drain_frame_keys(s, false).keys.empty());  // nothing captured
  platform::set_key_capture(true, false);
  // Offers SDL scancode 4 as a press and then a release while capture is on; the US table turns
  // the pair into 'a' down and up.
  platform::offer_key(4 /* SDL's A */, true, true);
  platform::offer_key(4, false, true);
  EXPECT_EQ(drain_frame_keys(s, false).keys, (std::vector<KeyEvent>{{'a', true}, {'a', false}}));
  // Sets capture back to false so that later tests start without it.
  platform::set_key_capture(false, false);
}

}  // namespace
}  // namespace vt::keys
