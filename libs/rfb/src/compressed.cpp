// Zlib and ZRLE rectangles (one persistent inflate stream per encoding for the
// whole connection) and the Cursor pseudo-encoding. These wait until the whole
// payload is in the input.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "session_internal.h"
#include "vt/rfb/limits.h"

namespace vt::rfb {
namespace {

using Step = RfbSession::Step;

RfbError truncated() { return RfbError::protocol("truncated compressed data"); }

// A read position over inflated ZRLE data; CPIXELs are 2 bytes (RGB565) or 3
// (blue, green, red).
template <bool Sixteen>
struct ZrleReader {
  static constexpr std::size_t cpixel_size = Sixteen ? 2 : 3;
  const uint8_t* p;
  const uint8_t* end;

  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  static uint32_t convert(const uint8_t* q) {
    if constexpr (Sixteen) {
      return rgb565_pixel(q[0], q[1]);
    } else {
      return 0xFF000000u | (uint32_t{q[2]} << 16) | (uint32_t{q[1]} << 8) | q[0];
    }
  }
  // `n` CPIXELs into `out`; false when the input is too short.
  bool cpixels(uint32_t* out, std::size_t n) {
    if (left() / cpixel_size < n) return false;
    for (std::size_t i = 0; i < n; ++i, p += cpixel_size) out[i] = convert(p);
    return true;
  }
  // A run length: 1 plus the sum of bytes, reading on while a byte is 255.
  // Fails early once the length passes `limit`.
  std::expected<std::size_t, RfbError> run_length(std::size_t limit) {
    std::size_t len = 1;
    for (;;) {
      if (p == end) return std::unexpected(truncated());
      const uint8_t b = *p++;
      len += b;
      if (len > limit) return std::unexpected(RfbError::protocol("ZRLE run too long"));
      if (b != 255) return len;
    }
  }
};

template <bool Sixteen>
std::optional<RfbError> decode_zrle_tiles(std::span<const uint8_t> data, uint32_t x, uint32_t y, uint32_t width,
                                          uint32_t height, Framebuffer& fb) {
  ZrleReader<Sixteen> r{data.data(), data.data() + data.size()};
  std::vector<uint32_t> tile(64 * 64);
  std::array<uint32_t, 128> palette{};
  for (uint32_t ty = 0; ty < height; ty += 64) {
    const uint32_t th = std::min<uint32_t>(64, height - ty);
    for (uint32_t tx = 0; tx < width; tx += 64) {
      const uint32_t tw = std::min<uint32_t>(64, width - tx);
      const std::size_t area = std::size_t{tw} * th;
      if (r.left() == 0) return truncated();
      const uint8_t s = *r.p++;
      if (s == 0) {
        if (!r.cpixels(tile.data(), area)) return truncated();
      } else if (s == 1) {
        uint32_t colour;
        if (!r.cpixels(&colour, 1)) return truncated();
        fb.fill_rect(x + tx, y + ty, tw, th, colour);
        continue;
      } else if (s <= 16) {
        if (!r.cpixels(palette.data(), s)) return truncated();
        const unsigned bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
        const unsigned mask = (1u << bits) - 1;
        const std::size_t row_bytes = (std::size_t{tw} * bits + 7) / 8;
        if (r.left() < row_bytes * th) return truncated();
        for (uint32_t row = 0; row < th; ++row) {
          const uint8_t* q = r.p + row * row_bytes;
          uint32_t* out = tile.data() + std::size_t{row} * tw;
          for (uint32_t col = 0; col < tw; ++col) {
            const std::size_t bit = std::size_t{col} * bits;
            const unsigned idx = (q[bit / 8] >> (8 - bits - bit % 8)) & mask;
            if (idx >= s) return RfbError::protocol("ZRLE palette index");
            out[col] = palette[idx];
          }
        }
        r.p += row_bytes * th;
      } else if (s == 128) {
        std::size_t i = 0;
        while (i < area) {
          uint32_t colour;
          if (!r.cpixels(&colour, 1)) return truncated();
          auto len = r.run_length(area - i);
          if (!len) return len.error();
          std::fill_n(tile.data() + i, *len, colour);
          i += *len;
        }
      } else if (s >= 130) {
        const unsigned psize = s - 128u;
        if (!r.cpixels(palette.data(), psize)) return truncated();
        std::size_t i = 0;
        while (i < area) {
          if (r.left() == 0) return truncated();
          const uint8_t b = *r.p++;
          const unsigned idx = b & 0x7Fu;
          if (idx >= psize) return RfbError::protocol("ZRLE palette index");
          std::size_t len = 1;
          if (b & 0x80) {
            auto l = r.run_length(area - i);
            if (!l) return l.error();
            len = *l;
          }
          std::fill_n(tile.data() + i, len, palette[idx]);
          i += len;
        }
      } else {
        return RfbError::protocol(fmt::format("ZRLE subencoding {}", s));
      }
      fb.put_pixels(x + tx, y + ty, tw, th, std::span<const uint32_t>(tile.data(), area));
    }
  }
  return std::nullopt;
}

}  // namespace

InflateStream::InflateStream() { ready = inflateInit(&z) == Z_OK; }
InflateStream::~InflateStream() {
  if (ready) inflateEnd(&z);
}

void InflateStream::reserve(std::size_t n, std::size_t keep) {
  if (n <= out_capacity) return;
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
  if (keep > 0) std::memcpy(bigger.get(), out.get(), keep);
  out = std::move(bigger);
  out_capacity = n;
}

void InflateStream::release_large() {
  if (out_capacity <= kKeptOutput) return;
  out.reset();
  out_capacity = 0;
}

std::expected<std::span<const uint8_t>, RfbError> inflate_capped(InflateStream& stream, std::span<const uint8_t> input,
                                                                 bool exact, std::size_t expected, std::size_t cap) {
  if (input.empty()) return std::span<const uint8_t>();
  if (!stream.ready) return std::unexpected(RfbError::protocol("invalid zlib data (deflate decompression error)"));
  // One byte past the cap is room enough to see output beyond it.
  const std::size_t limit = cap + 1;
  const std::size_t first_room = std::min({exact ? expected : 4 * input.size(), cap, limits::inflate_step});
  // A buffer kept from earlier rectangles is used whole, up to the limit.
  std::size_t size = std::max(first_room, std::min(stream.out_capacity, limit));
  stream.reserve(size, 0);
  std::size_t produced = 0, consumed = 0;
  z_stream& z = stream.z;
  for (;;) {
    if (size - produced <= 16383 && size < limit) {
      const std::size_t grow = std::min(std::max<std::size_t>(produced / 2, 65536), limits::inflate_step);
      size = std::min(size + grow, limit);
      // Past the first room the buffer goes straight to the limit: one move,
      // and never a doubling beyond the cap.
      if (size > stream.out_capacity) stream.reserve(limit, produced);
    }
    const std::size_t in_left = input.size() - consumed;
    const std::size_t out_room = size - produced;
    z.next_in = const_cast<Bytef*>(input.data() + consumed);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.next_out = stream.out.get() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out_room, 1u << 30));
    const uInt avail_in_before = z.avail_in, avail_out_before = z.avail_out;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t used = avail_in_before - z.avail_in, made = avail_out_before - z.avail_out;
    consumed += used;
    produced += made;
    if (rc == Z_NEED_DICT)
      return std::unexpected(
          RfbError::protocol("invalid zlib data (deflate decompression error: requires a dictionary)"));
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
      return std::unexpected(RfbError::protocol("invalid zlib data (deflate decompression error)"));
    if (produced > cap) return std::unexpected(RfbError::protocol("compressed data too large"));
    if ((used == 0 && made == 0) || rc == Z_STREAM_END) break;
    if (consumed == input.size() && produced < size) break;
  }
  return std::span<const uint8_t>(stream.out.get(), produced);
}

Step RfbSession::step_zlib(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.size() < 4) return Step::incomplete();
  const uint32_t len = be32(in.data());
  if (len > limits::max_compressed_length)
    return Step::failed(RfbError::protocol(fmt::format("length too large ({} bytes)", len)));
  if (in.size() < 4 + std::size_t{len}) return Step::incomplete();
  const std::size_t size = std::size_t{rect_.width} * rect_.height * pixel_size();
  auto pixels = inflate_capped(*zlib_stream_, in.subspan(4, len), true, size, size);
  if (!pixels) return Step::failed(pixels.error());
  if (pixels->size() != size) return Step::failed(RfbError::protocol("unexpected Zlib size"));
  put_server_pixels(fb, rect_.x, rect_.y, rect_.width, rect_.height, *pixels);
  zlib_stream_->release_large();
  fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
  state_ = RfbState::RectHeader;
  return Step::advanced(4 + std::size_t{len});
}

Step RfbSession::step_zrle(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.size() < 4) return Step::incomplete();
  const uint32_t len = be32(in.data());
  if (len > limits::max_compressed_length)
    return Step::failed(RfbError::protocol(fmt::format("length too large ({} bytes)", len)));
  if (in.size() < 4 + std::size_t{len}) return Step::incomplete();
  const uint64_t tiles = uint64_t{(rect_.width + 63) / 64} * ((rect_.height + 63) / 64);
  const std::size_t cap = static_cast<std::size_t>(tiles * 600 + uint64_t{rect_.width} * rect_.height * 6 + 1024);
  auto data = inflate_capped(*zrle_stream_, in.subspan(4, len), false, 0, cap);
  if (!data) return Step::failed(data.error());
  if (auto e = decode_zrle(*data, rect_.x, rect_.y, rect_.width, rect_.height, fb, settings_.sixteen_bit))
    return Step::failed(std::move(*e));
  zrle_stream_->release_large();
  fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
  state_ = RfbState::RectHeader;
  return Step::advanced(4 + std::size_t{len});
}

std::optional<RfbError> decode_zrle(std::span<const uint8_t> data, uint32_t x, uint32_t y, uint32_t width,
                                    uint32_t height, Framebuffer& fb, bool sixteen_bit) {
  return sixteen_bit ? decode_zrle_tiles<true>(data, x, y, width, height, fb)
                     : decode_zrle_tiles<false>(data, x, y, width, height, fb);
}

std::optional<RfbCursor> decode_cursor(std::span<const uint8_t> pixels, std::span<const uint8_t> mask, uint32_t width,
                                       uint32_t height, uint32_t hotspot_x, uint32_t hotspot_y, bool sixteen_bit) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::size_t b = sixteen_bit ? 2 : 4;
  const std::size_t mask_row = (width + 7) / 8;
  RfbCursor c{std::vector<uint8_t>(std::size_t{width} * height * 4, 0), width, height, hotspot_x, hotspot_y};
  if (pixels.size() < std::size_t{width} * height * b || mask.size() < mask_row * height) return c;
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t col = 0; col < width; ++col) {
      if (!((mask[row * mask_row + col / 8] >> (7 - col % 8)) & 1)) continue;
      const std::size_t i = std::size_t{row} * width + col;
      const uint8_t* p = pixels.data() + i * b;
      const uint32_t v = sixteen_bit ? rgb565_pixel(p[0], p[1]) : bgr_pixel(p);
      c.pixels[i * 4 + 0] = static_cast<uint8_t>(v >> 16);
      c.pixels[i * 4 + 1] = static_cast<uint8_t>(v >> 8);
      c.pixels[i * 4 + 2] = static_cast<uint8_t>(v);
      c.pixels[i * 4 + 3] = 255;
    }
  }
  return c;
}

Step RfbSession::step_cursor(std::span<const uint8_t> in) {
  const std::size_t pixels = std::size_t{rect_.width} * rect_.height * pixel_size();
  const std::size_t mask = std::size_t{(rect_.width + 7) / 8} * rect_.height;
  if (in.size() < pixels + mask) return Step::incomplete();
  events_.push_back(RfbSessionEvent::Cursor{decode_cursor(in.first(pixels), in.subspan(pixels, mask), rect_.width,
                                                          rect_.height, rect_.x, rect_.y, settings_.sixteen_bit)});
  state_ = RfbState::RectHeader;
  return Step::advanced(pixels + mask);
}

}  // namespace vt::rfb
