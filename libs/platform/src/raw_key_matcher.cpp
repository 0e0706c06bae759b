#include "raw_key_matcher.h"

#include <utility>

#include "vt/platform/key_stream.h"

namespace vt::platform {

void RawKeyMatcher::flush(std::vector<Key>& out) {
  if (!press_) return;
  const Press p = *std::exchange(press_, std::nullopt);
  out.push_back(Key{.by_keysym = true, .key_code = p.key_code, .keysym = p.keysym, .pressed = true});
}

void RawKeyMatcher::raw_key(uint8_t key_code, bool pressed, uint32_t keysym, std::vector<Key>& out) {
  flush(out);  // SDL reported nothing for the press before
  if (pressed) {
    press_ = Press{key_code, keysym};
    return;
  }
  out.push_back(Key{.by_keysym = true, .key_code = key_code, .pressed = false});
}

void RawKeyMatcher::sdl_key(int sdl_scancode, bool pressed, std::vector<Key>& out) {
  const bool set1 = set1_from_sdl_scancode(sdl_scancode).has_value();
  if (pressed && press_) {
    // SDL's report of the raw press before it.
    if (!set1) return flush(out);
    press_.reset();
  } else {
    flush(out);  // a release SDL held back and the key order puts in place
  }
  if (set1) out.push_back(Key{.sdl_scancode = sdl_scancode, .pressed = pressed});
}

}  // namespace vt::platform
