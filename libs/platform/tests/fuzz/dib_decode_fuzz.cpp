// Bitmap reading of arbitrary bytes (what another program put on the
// clipboard): a picture or nothing, never a crash; a picture always has
// exactly width x height x 4 bytes, and writing it as a bitmap reads back
// the same picture (fully transparent pictures come back opaque: a 32-bit
// bitmap without any alpha is taken as opaque).
#include <cstdint>
#include <cstdlib>

#include "vt/platform/clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picture = vt::platform::dib_to_rgba(std::span<const uint8_t>(data, size));
  if (!picture) return 0;
  if (picture->width == 0 || picture->height == 0 || picture->width > 32768 || picture->height > 32768 ||
      picture->pixels.size() != picture->width * picture->height * 4) {
    std::abort();
  }
  auto expected = *picture;
  bool any_alpha = false;
  for (std::size_t i = 3; i < expected.pixels.size(); i += 4) any_alpha = any_alpha || expected.pixels[i] != 0;
  if (!any_alpha) {
    for (std::size_t i = 3; i < expected.pixels.size(); i += 4) expected.pixels[i] = 255;
  }
  if (vt::platform::dib_to_rgba(vt::platform::rgba_to_dib(*picture)) != expected) std::abort();
  return 0;
}
