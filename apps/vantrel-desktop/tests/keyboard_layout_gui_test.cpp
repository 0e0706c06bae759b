// The X server's keyboard layout, switched with setxkbmap, against
// xkbcommon's own answer for the same layout.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "input/key_mapping.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/platform/keyboard_layout.h"

namespace vt::keys {
namespace {

// Runs setxkbmap with fixed rules, model, variant and options, so only `layout` changes the
// server's keymap. An ASSERT inside this void helper returns from the helper alone: the calling
// test records the failure, with the command, but keeps running.
void set_server_layout(const std::string& layout) {
  const std::string cmd = "setxkbmap -rules evdev -model pc105 -layout " + layout + " -variant '' -option ''";
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): a fixed command of the test
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
}

// xkbcommon's answer: the keysym of the key's level in the first group of
// the layout compiled from the same names, as a character.
class Reference {
 public:
  explicit Reference(const std::string& layout)
      : ctx_(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref), keymap_(nullptr, xkb_keymap_unref) {
    // Rules, model, layout, variant and options, in the order xkb_rule_names holds them. These are
    // the same names set_server_layout passes to setxkbmap, so both sides compile the same keymap.
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
    // A name set that xkbcommon can't compile leaves keymap_ null, and ok() reports that. at() and
    // dead() assume it is not null.
    keymap_.reset(xkb_keymap_new_from_names(ctx_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  }
  bool ok() const { return keymap_ != nullptr; }
  // Level 0 plain, 1 Shift, 2 AltGr. Dead keys give no character here.
  std::optional<char32_t> at(uint16_t scancode, xkb_level_index_t level) const {
    const xkb_keysym_t* syms = nullptr;
    // The X key code is the scancode plus 8, and group 0 is the first group. A level with no
    // keysym, or with more than one, gives no character.
    if (xkb_keymap_key_get_syms_by_level(keymap_.get(), scancode + 8, 0, level, &syms) != 1) return std::nullopt;
    const char32_t c = xkb_keysym_to_utf32(syms[0]);
    // Control characters (below 0x20, and 0x7F to 0x9F) count as none. So do keysyms with no
    // character, which xkb_keysym_to_utf32 maps to 0.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    return c;
  }
  bool dead(uint16_t scancode, xkb_level_index_t level) const {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(keymap_.get(), scancode + 8, 0, level, &syms) != 1) return false;
    // Any keysym in xkbcommon's dead-key range, from dead_grave to dead_greek, counts as dead.
    return syms[0] >= XKB_KEY_dead_grave && syms[0] <= XKB_KEY_dead_greek;
  }

 private:
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx_;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap_;
};

TEST(KeyboardLayoutGui, ServerLayoutsMatchXkbcommon) {
  gui_testing::XvfbDisplay::shared().make_current();
  struct Case {
    std::string layout;
    bool altgr;
    // Characters this layout is known for: (scancode, level bits, char).
    std::vector<std::tuple<uint16_t, uint32_t, char32_t>> known;
  };
  const Case cases[] = {
      {"us", false, {{0x10, 0, U'q'}, {0x03, 1, U'@'}, {0x15, 0, U'y'}, {0x10, 0x100, U'Q'}, {0x10, 0x101, U'q'},
                     {0x02, 0x100, U'1'}}},
      {"de", true, {{0x10, 0x10000, U'@'}, {0x15, 0, U'z'}, {0x2C, 1, U'Y'}, {0x03, 1, U'"'}, {0x12, 0x10000, U'\u20AC'},
                    {0x1A, 0, U'\u00FC'}, {0x1A, 0x100, U'\u00DC'}, {0x0D, 0, U'\u00B4'}}},
      {"fr", true, {{0x10, 0, U'a'}, {0x02, 0, U'&'}, {0x02, 1, U'1'}, {0x0B, 1, U'0'}, {0x03, 0, U'\u00E9'},
                    {0x0B, 0x10000, U'@'}, {0x32, 0, U','}}},
      {"it", true, {{0x1A, 0, U'\u00E8'}, {0x1A, 0x10000, U'['}, {0x27, 0x10000, U'@'}, {0x03, 1, U'"'}}},
  };
  // Four inclusive scancode ranges, walked key by key.
  const uint16_t ranges[][2] = {{0x02, 0x0D}, {0x10, 0x1B}, {0x1E, 0x29}, {0x2B, 0x35}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    set_server_layout(c.layout);
    const platform::SystemKeyboardLayout layout = platform::current_keyboard_layout();
    const Reference ref(c.layout);
    ASSERT_TRUE(ref.ok());
    // us must report no AltGr; de, fr and it must report one.
    EXPECT_EQ(layout.has_altgr(), c.altgr);
    for (const auto& r : ranges) {
      for (uint16_t sc = r[0]; sc <= r[1]; ++sc) {
        // The modifier bits char_for takes for each xkbcommon level: 0 for level 0, 0x1 for level
        // 1 and 0x10000 for level 2.
        const std::pair<uint32_t, xkb_level_index_t> levels[] = {{0, 0}, {0x1, 1}, {0x10000, 2}};
        for (const auto& [bits, level] : levels) {
          if (ref.dead(sc, level)) continue;  // a dead key types its accent: checked below
          EXPECT_EQ(layout.char_for(sc, bits), ref.at(sc, level)) << std::hex << sc << " level " << level;
        }
      }
    }
    // These pin exact characters where both sides could agree and still be wrong. They also try
    // bit sets the loop above never passes, such as 0x100 and 0x101.
    for (const auto& [sc, bits, ch] : c.known) {
      EXPECT_EQ(layout.char_for(sc, bits), ch) << std::hex << sc << " level " << bits;
    }
  }
  // Puts the server back on us so later tests start from the layout they set up.
  set_server_layout("us");
}

TEST(KeyboardLayoutGui, AltGrQOnAGermanServerTypesTheAtSign) {
  gui_testing::XvfbDisplay::shared().make_current();
  set_server_layout("de");
  const platform::SystemKeyboardLayout layout = platform::current_keyboard_layout();
  KeyState s;
  std::vector<KeyEvent> sent;
  // Presses 0x10 while 0xE038 is held, then presses 0x15 alone. The expected output has no event
  // for 0xE038 itself. It has 0x40 for the 0x10 pressed under it, and 'z' for 0x15, which is that
  // key's letter on the de layout.
  for (const HookKeyEvent& e : {HookKeyEvent{0xE038, true}, HookKeyEvent{0x10, true}, HookKeyEvent{0x10, false},
                                HookKeyEvent{0xE038, false}, HookKeyEvent{0x15, true}, HookKeyEvent{0x15, false}}) {
    for (const KeyEvent& k : key_event_to_keysyms(s, e, layout)) sent.push_back(k);
  }
  EXPECT_EQ(sent, (std::vector<KeyEvent>{{0x40, true}, {0x40, false}, {'z', true}, {'z', false}}));
  set_server_layout("us");
}

}  // namespace
}  // namespace vt::keys
