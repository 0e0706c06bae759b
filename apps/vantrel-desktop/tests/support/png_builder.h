#pragma once
// Builds small PNG files byte by byte for the decoder tests: any header,
// any chunk, any (possibly wrong) data, with correct CRCs unless told.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::app::testing {

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void add_chunk(std::vector<uint8_t>& png, std::string_view type, const std::vector<uint8_t>& data,
                      uint32_t declared_length = UINT32_MAX) {
  put_u32(png, declared_length == UINT32_MAX ? static_cast<uint32_t>(data.size()) : declared_length);
  std::vector<uint8_t> body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put_u32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline std::vector<uint8_t> png_signature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}; }

inline std::vector<uint8_t> ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type) {
  std::vector<uint8_t> d;
  put_u32(d, width);
  put_u32(d, height);
  d.insert(d.end(), {depth, colour_type, 0, 0, 0});
  return d;
}

// A whole PNG: header, the given extra chunks before the data, and `rows`
// (each scanline already with its filter byte) deflated into one IDAT.
inline std::vector<uint8_t> build_png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
                                      const std::vector<uint8_t>& rows,
                                      const std::vector<std::pair<std::string, std::vector<uint8_t>>>& extra = {}) {
  auto png = png_signature();
  add_chunk(png, "IHDR", ihdr(width, height, depth, colour_type));
  for (const auto& [type, data] : extra) add_chunk(png, type, data);
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::vector<uint8_t> z(size);
  compress(z.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
  z.resize(size);
  add_chunk(png, "IDAT", z);
  add_chunk(png, "IEND", {});
  return png;
}

}  // namespace vt::app::testing
