/*
 * Builds a ZRLE rectangle by feeding each tile, 64x64 or smaller at the right and bottom edges,
 * through one raw deflate stream and then flushing it. The two optional header bytes are written
 * by hand because the stream itself carries none.
 */
#include "zrle_tiles.h"

#include <zlib.h>

#include <algorithm>

namespace vt::testing {

std::vector<uint8_t> zrle_raw_tiles(uint32_t width, uint32_t height, uint32_t rgb, bool header) {
  z_stream z{};
  // Negative window bits give raw deflate at level 1, with no zlib header or checksum.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out;
  if (header) out = {0x78, 0x01};
  std::vector<uint8_t> tile;
  std::vector<uint8_t> buf(256 * 1024);
  auto pump = [&](const std::vector<uint8_t>& in, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      // A full output buffer means deflate may still hold output, so the loop repeats until room
      // is left.
      out.insert(out.end(), buf.data(), z.next_out);
    } while (z.avail_out == 0);
  };
  for (uint32_t ty = 0; ty < height; ty += 64) {
    for (uint32_t tx = 0; tx < width; tx += 64) {
      // Edge tiles shrink: for a width of 100, each row holds a 64-wide tile and a 36-wide tile.
      const uint32_t n = std::min<uint32_t>(64, width - tx) * std::min<uint32_t>(64, height - ty);
      // Byte 0 stays zero, the raw subencoding, followed by three bytes per pixel.
      tile.assign(1 + 3 * std::size_t{n}, 0);
      for (uint32_t i = 0; i < n; ++i) {
        // Low byte first, so 0xRRGGBB is stored as blue, green, red.
        tile[1 + 3 * i] = static_cast<uint8_t>(rgb);
        tile[2 + 3 * i] = static_cast<uint8_t>(rgb >> 8);
        tile[3 + 3 * i] = static_cast<uint8_t>(rgb >> 16);
      }
      pump(tile, Z_NO_FLUSH);
    }
  }
  pump({}, Z_FULL_FLUSH);
  deflateEnd(&z);
  return out;
}

}  // namespace vt::testing
