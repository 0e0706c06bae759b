// Bitmap reading of arbitrary bytes (what another program put on the
// clipboard): a picture or nothing, never a crash; a picture always has
// exactly width x height x 4 bytes, and writing it as a bitmap reads back
// the same picture.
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
  if (vt::platform::dib_to_rgba(vt::platform::rgba_to_dib(*picture)) != picture) std::abort();
  return 0;
}
