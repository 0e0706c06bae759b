// PNG decoding of arbitrary bytes: a picture or an error text, never a crash;
// a picture always has exactly width × height × 4 bytes within the limits,
// and encoding it again gives the same picture back.
#include <cstdint>
#include <cstdlib>

#include "vt/png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::png::PngLimits limits;
  limits.max_width = 2048;  // small enough that each run stays fast
  limits.max_height = 2048;
  limits.max_decoded_bytes = 4 << 20;
  auto picture = vt::png::decode_png_rgba(std::span<const uint8_t>(data, size), limits);
  if (!picture) {
    if (picture.error().empty()) std::abort();
    return 0;
  }
  if (picture->width == 0 || picture->height == 0 || picture->width > limits.max_width ||
      picture->height > limits.max_height || picture->pixels.size() != picture->width * picture->height * 4) {
    std::abort();
  }
  auto again = vt::png::encode_png_rgba(*picture);
  if (!again) std::abort();
  auto back = vt::png::decode_png_rgba(*again, limits);
  if (!back || *back != *picture) std::abort();
  return 0;
}
