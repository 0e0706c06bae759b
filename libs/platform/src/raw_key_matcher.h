#pragma once
// Which way each key of the window reaches the key stream. SDL reports a key
// only by its own scancode, and not at all when it has none for the key's
// code: a key code that a tool binds to a character for the moment (xdotool
// types characters off the layout so), or one SDL does not know. The window
// system's raw key event comes just before SDL's (SDL hands it out first, as
// a system event), so the two are matched here: a press that SDL reports
// with a scancode that has a set-1 scancode goes by it; any other press goes
// by the keysym its raw event had. A key that went by its keysym is
// released by its raw release; every other release goes by SDL's.
//
// Pure logic: the platform feeds it events and queues what it says. Window
// thread only.
#include <cstdint>
#include <optional>
#include <vector>

namespace vt::platform {

class RawKeyMatcher {
 public:
  // One key to queue: by SDL's scancode (`offer_key`), or by its X key code
  // and keysym (`offer_keysym_key`).
  struct Key {
    bool by_keysym = false;
    int sdl_scancode = 0;  // by SDL's scancode
    uint8_t key_code = 0;  // by keysym
    uint32_t keysym = 0;   // by keysym: the keysym of the raw event (0: none)
    bool pressed = false;
    bool operator==(const Key&) const = default;
  };

  // A raw key event with the keysym the keymap gives it now.
  void raw_key(uint8_t key_code, bool pressed, uint32_t keysym, std::vector<Key>& out);
  // SDL's key event.
  void sdl_key(int sdl_scancode, bool pressed, std::vector<Key>& out);
  // Before the queue is read: a raw press that SDL did not report is due.
  void flush(std::vector<Key>& out);
  // Whether a raw press waits for SDL's.
  bool waiting() const { return press_.has_value(); }

 private:
  struct Press {
    uint8_t key_code;
    uint32_t keysym;
  };
  std::optional<Press> press_;  // a raw press whose SDL press may come next
};

}  // namespace vt::platform
