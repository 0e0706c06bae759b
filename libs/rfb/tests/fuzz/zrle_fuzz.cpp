// The ZRLE tile parser on arbitrary inflated data (no zlib in the way, so the
// fuzzer reaches every subencoding). Header: width (1 byte + 1), height
// (1 byte + 1), flags (bit 0: 16-bit CPIXELs; bits 1-7: x offset). The tiles
// are decoded into a 200 x 200 framebuffer; nothing may be written outside it
// and every pixel stays opaque.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../../src/compressed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t width = data[0] + 1u, height = data[1] + 1u;
  const bool sixteen_bit = data[2] & 1;
  const uint32_t x = data[2] >> 1;
  vt::rfb::Framebuffer fb;
  fb.resize(200, 200);
  auto error = vt::rfb::decode_zrle(std::span<const uint8_t>(data + 3, size - 3), x, 0, width, height, fb,
                                    sixteen_bit);
  (void)error;
  for (uint32_t p : fb.pixels())
    if ((p >> 24) != 0xFF) std::abort();
  return 0;
}
