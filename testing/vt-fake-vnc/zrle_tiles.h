#pragma once
// ZRLE rectangle data for test servers and decoder tests (no sockets: it
// builds on every platform).
#include <cstdint>
#include <vector>

namespace vt::testing {

// The compressed data of a width x height ZRLE rectangle made of raw tiles of
// one colour (0xRRGGBB): deflate blocks ended by a full flush, so that they
// may follow any earlier data of the connection's stream; `header` puts the
// zlib header in front, for the stream's first rectangle.
std::vector<uint8_t> zrle_raw_tiles(uint32_t width, uint32_t height, uint32_t rgb, bool header);

}  // namespace vt::testing
