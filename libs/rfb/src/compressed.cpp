// Zlib and ZRLE rectangles (one persistent inflate stream per encoding for the
// whole connection) and the Cursor pseudo-encoding. These wait until the whole
// payload is in the input.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#ifdef VT_RFB_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include "compressed.h"
#include "pixels.h"
#include "vt/rfb/limits.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_RFB_X86_SIMD 1
#endif

namespace vt::rfb {
namespace {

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
    if (n < 16) {  // palettes and run colours: not worth a call
      for (std::size_t i = 0; i < n; ++i, p += cpixel_size) out[i] = convert(p);
    } else {
      if constexpr (Sixteen) {
        rgb565_row(p, out, static_cast<uint32_t>(n));
      } else {
        bgr24_row(p, out, static_cast<uint32_t>(n));
      }
      p += cpixel_size * n;
    }
    return true;
  }
  // A run length: 1 plus the sum of bytes, reading on while a byte is 255;
  // 0 when the data ends first or the length passes `limit` (then `too_long`
  // is set). A plain count keeps the run loops light.
  std::size_t run_length(std::size_t limit) {
    std::size_t len = 1;
    for (;;) {
      if (p == end) return 0;
      const uint8_t b = *p++;
      len += b;
      if (len > limit) {
        too_long = true;
        return 0;
      }
      if (b != 255) return len;
    }
  }
  RfbError run_error() const { return too_long ? RfbError::protocol("ZRLE run too long") : truncated(); }

  bool too_long = false;
};

// Where one tile's pixels go: straight into the framebuffer rows, or (for a
// tile not wholly inside it) a buffer that is then written clipped.
struct TileOut {
  uint32_t* first;
  std::size_t stride;
  uint32_t width;

  uint32_t* row(uint32_t r) const { return first + r * stride; }
};

// Runs of one colour written in order through a tile, row by row.
struct RunWriter {
  const TileOut& out;
  uint32_t r = 0, c = 0;

  void put(std::size_t len, uint32_t colour) {
    if (len == 1) {  // single pixels are the commonest run of text
      out.row(r)[c] = colour;
      if (++c == out.width) {
        c = 0;
        ++r;
      }
      return;
    }
    while (len > 0) {
      const std::size_t n = std::min<std::size_t>(len, out.width - c);
      uint32_t* o = out.row(r) + c;
      if (n <= 8) {  // most runs of text and edges are short
        for (std::size_t k = 0; k < n; ++k) o[k] = colour;
      } else {
        std::fill_n(o, n, colour);
      }
      len -= n;
      c += static_cast<uint32_t>(n);
      if (c == out.width) {
        c = 0;
        ++r;
      }
    }
  }
};

// One row of a packed-palette tile: `Bits`-bit indices, the first pixel in
// the high bits of each byte. Returns the largest index seen.
template <unsigned Bits>
unsigned palette_row(const uint8_t* q, uint32_t* __restrict o, uint32_t width, const uint32_t* __restrict palette) {
  constexpr unsigned per_byte = 8 / Bits, mask = (1u << Bits) - 1;
  unsigned worst = 0;
  uint32_t col = 0;
  for (; col + per_byte <= width; col += per_byte, ++q) {
    const unsigned byte = *q;
    if constexpr (Bits == 1) {
      // Two colours, every index valid: a select the compiler vectorises.
      const uint32_t c0 = palette[0], c1 = palette[1];
      for (unsigned k = 0; k < 8; ++k) o[col + k] = (byte >> (7 - k)) & 1 ? c1 : c0;
    } else if constexpr (Bits == 2) {
      // Selects instead of table loads, for the same reason.
      const uint32_t c0 = palette[0], c1 = palette[1], c2 = palette[2], c3 = palette[3];
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned idx = (byte >> (6 - 2 * k)) & 3;
        worst = std::max(worst, idx);
        o[col + k] = idx == 0 ? c0 : idx == 1 ? c1 : idx == 2 ? c2 : c3;
      }
    } else {
      for (unsigned k = 0; k < per_byte; ++k) {
        const unsigned idx = (byte >> (8 - Bits * (k + 1))) & mask;
        worst = std::max(worst, idx);
        o[col + k] = palette[idx];
      }
    }
  }
  for (unsigned k = 0; col < width; ++k, ++col) {
    const unsigned idx = (*q >> (8 - Bits * (k + 1))) & mask;
    worst = std::max(worst, idx);
    o[col] = palette[idx];
  }
  return worst;
}

#ifdef VT_RFB_X86_SIMD
// Packed-palette rows of 2- and 4-bit indices, eight pixels a step: each lane
// shifts its index down from the step's bytes, and a lane permute looks the
// colour up in the palette held in registers (two halves for 16 colours).
// Returns the pixels done (a multiple of 8) and raises `worst` to the largest
// index seen.
template <unsigned Bits>
__attribute__((target("avx2"))) uint32_t palette_row_avx2(const uint8_t* q, uint32_t* o, uint32_t width,
                                                           const uint32_t* palette, unsigned& worst) {
  const __m256i shifts = Bits == 2 ? _mm256_setr_epi32(14, 12, 10, 8, 6, 4, 2, 0)
                                   : _mm256_setr_epi32(28, 24, 20, 16, 12, 8, 4, 0);
  const __m256i mask = _mm256_set1_epi32((1 << Bits) - 1);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(palette));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(palette + 8));
  __m256i most = _mm256_setzero_si256();
  uint32_t col = 0;
  for (; col + 8 <= width; col += 8, q += Bits) {
    const uint32_t word = Bits == 2 ? (uint32_t{q[0]} << 8) | q[1] : be32(q);
    const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts), mask);
    most = _mm256_max_epu32(most, idx);
    __m256i px = _mm256_permutevar8x32_epi32(low, idx);
    if constexpr (Bits == 4) {
      const __m256i upper = _mm256_slli_epi32(idx, 28);  // bit 3 of the index to the sign bit
      px = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(px),
                                                _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(high, idx)),
                                                _mm256_castsi256_ps(upper)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + col), px);
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
  for (uint32_t v : lanes) worst = std::max(worst, v);
  return col;
}
#endif

// A packed-palette row, vectorised where the processor allows.
template <unsigned Bits>
unsigned palette_row_any(const uint8_t* q, uint32_t* o, uint32_t width, const uint32_t* palette) {
  unsigned worst = 0;
#ifdef VT_RFB_X86_SIMD
  if constexpr (Bits > 1) {
    if (have_avx2()) {
      const uint32_t done = palette_row_avx2<Bits>(q, o, width, palette, worst);
      if (done == width) return worst;
      return std::max(worst, palette_row<Bits>(q + done * Bits / 8, o + done, width - done, palette));
    }
  }
#endif
  return palette_row<Bits>(q, o, width, palette);
}

// How one tile's decoding ended: written, short of data (nothing is kept; it
// is decoded again from its start once more data is in), or failed. For a run
// of tiles also: paused after as many tiles as one step may decode.
enum class TileEnd : uint8_t { Done, Short, Failed, Paused };

// Decodes the tile at (x, y) of tw x th from `r`. `tile` is the buffer for a
// tile not wholly inside the framebuffer.
template <bool Sixteen>
TileEnd decode_tile(ZrleReader<Sixteen>& r, uint32_t x, uint32_t y, uint32_t tw, uint32_t th, bool inside,
                    Framebuffer& fb, std::vector<uint32_t>& tile, std::array<uint32_t, 128>& palette,
                    std::optional<RfbError>& error) {
  const std::size_t area = std::size_t{tw} * th;
  if (r.left() == 0) return TileEnd::Short;
  const uint8_t s = *r.p++;
  if (!inside && tile.size() < area) tile.resize(64 * 64);
  const TileOut out = inside ? TileOut{fb.row(x, y), fb.width(), tw} : TileOut{tile.data(), tw, tw};
  if (s == 0) {
    if (r.left() / r.cpixel_size < area) return TileEnd::Short;
    for (uint32_t row = 0; row < th; ++row) r.cpixels(out.row(row), tw);
  } else if (s == 1) {
    uint32_t colour;
    if (!r.cpixels(&colour, 1)) return TileEnd::Short;
    fb.fill_rect(x, y, tw, th, colour);
    return TileEnd::Done;
  } else if (s <= 16) {
    if (!r.cpixels(palette.data(), s)) return TileEnd::Short;
    const unsigned bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
    const std::size_t row_bytes = (std::size_t{tw} * bits + 7) / 8;
    if (r.left() < row_bytes * th) return TileEnd::Short;
    // Indices past the palette are caught once per tile, off the pixel loop.
    unsigned worst = 0;
    for (uint32_t row = 0; row < th; ++row) {
      const uint8_t* q = r.p + row * row_bytes;
      uint32_t* o = out.row(row);
      worst = std::max(worst, bits == 1   ? palette_row<1>(q, o, tw, palette.data())
                              : bits == 2 ? palette_row_any<2>(q, o, tw, palette.data())
                                          : palette_row_any<4>(q, o, tw, palette.data()));
    }
    if (worst >= s) {
      error = RfbError::protocol("ZRLE palette index");
      return TileEnd::Failed;
    }
    r.p += row_bytes * th;
  } else if (s == 128) {
    RunWriter w{out};
    std::size_t i = 0;
    while (i < area) {
      uint32_t colour;
      if (!r.cpixels(&colour, 1)) return TileEnd::Short;
      const std::size_t len = r.run_length(area - i);
      if (len == 0) {
        if (!r.too_long) return TileEnd::Short;
        error = r.run_error();
        return TileEnd::Failed;
      }
      w.put(len, colour);
      i += len;
    }
  } else if (s >= 130) {
    const unsigned psize = s - 128u;
    if (!r.cpixels(palette.data(), psize)) return TileEnd::Short;
    RunWriter w{out};
    std::size_t i = 0;
    while (i < area) {
      if (r.left() == 0) return TileEnd::Short;
      const uint8_t b = *r.p++;
      const unsigned idx = b & 0x7Fu;
      if (idx >= psize) {
        error = RfbError::protocol("ZRLE palette index");
        return TileEnd::Failed;
      }
      std::size_t len = 1;
      if (b & 0x80) {
        len = r.run_length(area - i);
        if (len == 0) {
          if (!r.too_long) return TileEnd::Short;
          error = r.run_error();
          return TileEnd::Failed;
        }
      }
      w.put(len, palette[idx]);
      i += len;
    }
  } else {
    error = RfbError::protocol(fmt::format("ZRLE subencoding {}", s));
    return TileEnd::Failed;
  }
  if (!inside) fb.put_pixels(x, y, tw, th, std::span<const uint32_t>(tile.data(), area));
  return TileEnd::Done;
}

// Decodes whole tiles of the rectangle from `p` on, starting at tile `done`
// (counted row by row) and advancing both. Done once every tile is written;
// Short when the data ends inside a tile, or fewer than `must_have` bytes are
// left before the next one (`p` is left at that tile's start); Paused once
// `max_tiles` tiles were written.
template <bool Sixteen>
TileEnd decode_zrle_tiles(const uint8_t*& p, const uint8_t* end, std::size_t must_have, uint64_t max_tiles,
                          uint64_t& done, uint32_t x, uint32_t y, uint32_t width, uint32_t height, Framebuffer& fb,
                          std::vector<uint32_t>& tile, std::optional<RfbError>& error) {
  ZrleReader<Sixteen> r{p, end};
  const bool inside = uint64_t{x} + width <= fb.width() && uint64_t{y} + height <= fb.height();
  const uint32_t cols = (width + 63) / 64;
  const uint64_t tiles = uint64_t{cols} * ((height + 63) / 64);
  std::array<uint32_t, 128> palette;
  palette.fill(0xFF000000u);  // an index past a short palette reads opaque black before it fails
  for (uint64_t written = 0; done < tiles; ++done, ++written) {
    if (written == max_tiles) {
      p = r.p;
      return TileEnd::Paused;
    }
    if (r.left() < must_have) {
      p = r.p;
      return TileEnd::Short;
    }
    const uint32_t tx = static_cast<uint32_t>(done % cols) * 64, ty = static_cast<uint32_t>(done / cols) * 64;
    const uint8_t* start = r.p;
    const TileEnd e = decode_tile(r, x + tx, y + ty, std::min<uint32_t>(64, width - tx),
                                  std::min<uint32_t>(64, height - ty), inside, fb, tile, palette, error);
    if (e != TileEnd::Done) {
      p = start;
      return e;
    }
  }
  p = r.p;
  return TileEnd::Done;
}

TileEnd decode_zrle_some(const uint8_t*& p, const uint8_t* end, std::size_t must_have, uint64_t max_tiles,
                         uint64_t& done, uint32_t x, uint32_t y, uint32_t width, uint32_t height, Framebuffer& fb,
                         bool sixteen_bit, std::vector<uint32_t>& tile, std::optional<RfbError>& error) {
  return sixteen_bit
             ? decode_zrle_tiles<true>(p, end, must_have, max_tiles, done, x, y, width, height, fb, tile, error)
             : decode_zrle_tiles<false>(p, end, must_have, max_tiles, done, x, y, width, height, fb, tile, error);
}

// One step of a ZRLE rectangle writes at most this many tiles (1 MiB of
// pixels at most) and inflates at most about this much, so the framebuffer
// lock it runs under is never held for long, whatever the data.
constexpr uint64_t kZrleStepTiles = 64;
constexpr std::size_t kZrleStepInflate = 256 * 1024;

}  // namespace

// The deflate data of one zlib stream, after its header.
struct InflateStream::Raw {
  enum class Result : uint8_t { Ok, End, Bad };
  virtual ~Raw() = default;
  // Inflates from `in` into `out`; `used` and `made` tell how much of each.
  virtual Result run(const uint8_t* in, std::size_t in_size, uint8_t* out, std::size_t out_size, std::size_t& used,
                     std::size_t& made) = 0;
};

namespace {

using RawResult = InflateStream::Raw::Result;

#ifndef VT_RFB_ISAL
class ZlibRaw final : public InflateStream::Raw {
 public:
  explicit ZlibRaw(int window_bits) { ready_ = inflateInit2(&z_, -window_bits) == Z_OK; }
  ~ZlibRaw() override {
    if (ready_) inflateEnd(&z_);
  }
  Result run(const uint8_t* in, std::size_t in_size, uint8_t* out, std::size_t out_size, std::size_t& used,
             std::size_t& made) override {
    used = made = 0;
    if (!ready_) return Result::Bad;
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(in_size);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_size);
    const int rc = inflate(&z_, Z_SYNC_FLUSH);
    used = in_size - z_.avail_in;
    made = out_size - z_.avail_out;
    if (rc == Z_STREAM_END) return Result::End;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Result::Ok;
    return Result::Bad;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

#else
class IsalRaw final : public InflateStream::Raw {
 public:
  explicit IsalRaw(int window_bits) {
    isal_inflate_init(&s_);
    s_.crc_flag = ISAL_DEFLATE;
    s_.hist_bits = static_cast<uint32_t>(window_bits);
  }
  Result run(const uint8_t* in, std::size_t in_size, uint8_t* out, std::size_t out_size, std::size_t& used,
             std::size_t& made) override {
    s_.next_in = const_cast<uint8_t*>(in);
    s_.avail_in = static_cast<uint32_t>(in_size);
    s_.next_out = out;
    s_.avail_out = static_cast<uint32_t>(out_size);
    const int rc = isal_inflate(&s_);
    used = in_size - s_.avail_in;
    made = out_size - s_.avail_out;
    if (rc < 0) return Result::Bad;
    return s_.block_state == ISAL_BLOCK_FINISH ? Result::End : Result::Ok;
  }

 private:
  inflate_state s_{};
};
#endif

RfbError bad_zlib() { return RfbError::protocol("invalid zlib data (deflate decompression error)"); }

// Takes the zlib header from the front of `input` (it may arrive a byte at a
// time) and, once whole and sound, starts the raw inflater with the header's
// window. Returns the bytes taken.
std::expected<std::size_t, RfbError> take_header(InflateStream& stream, std::span<const uint8_t> input) {
  std::size_t taken = 0;
  while (stream.header_size < 2 && taken < input.size()) stream.header[stream.header_size++] = input[taken++];
  if (stream.header_size < 2) return taken;
  const unsigned cmf = stream.header[0], flg = stream.header[1];
  if ((cmf * 256 + flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7) return std::unexpected(bad_zlib());
  if (flg & 0x20)
    return std::unexpected(
        RfbError::protocol("invalid zlib data (deflate decompression error: requires a dictionary)"));
  const int window_bits = static_cast<int>(cmf >> 4) + 8;
#ifdef VT_RFB_ISAL
  stream.raw = std::make_unique<IsalRaw>(window_bits);
#else
  stream.raw = std::make_unique<ZlibRaw>(window_bits);
#endif
  return taken;
}

}  // namespace

InflateStream::InflateStream() = default;
InflateStream::~InflateStream() = default;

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

namespace {

// Inflates from `input` into `out`, taking the zlib header first; `used` and
// `made` tell how much of each.
std::expected<RawResult, RfbError> inflate_into(InflateStream& stream, std::span<const uint8_t> input, uint8_t* out,
                                                std::size_t room, std::size_t& used, std::size_t& made) {
  used = made = 0;
  if (!stream.raw) {
    auto taken = take_header(stream, input);
    if (!taken) return std::unexpected(taken.error());
    used = *taken;
    if (!stream.raw) return RawResult::Ok;
  }
  std::size_t raw_used = 0;
  const RawResult rc = stream.raw->run(input.data() + used, std::min<std::size_t>(input.size() - used, 1u << 30), out,
                                       std::min<std::size_t>(room, 1u << 30), raw_used, made);
  used += raw_used;
  if (rc == RawResult::Bad) return std::unexpected(bad_zlib());
  return rc;
}

}  // namespace

std::expected<std::span<const uint8_t>, RfbError> inflate_capped(InflateStream& stream, std::span<const uint8_t> input,
                                                                 bool exact, std::size_t expected, std::size_t cap) {
  if (input.empty()) return std::span<const uint8_t>();
  // One byte past the cap is room enough to see output beyond it.
  const std::size_t limit = cap + 1;
  const std::size_t first_room = std::min({exact ? expected : 4 * input.size(), cap, limits::inflate_step});
  // A buffer kept from earlier rectangles is used whole, up to the limit.
  std::size_t size = std::max(first_room, std::min(stream.out_capacity, limit));
  stream.reserve(size, 0);
  std::size_t consumed = 0, produced = 0;
  for (;;) {
    if (size - produced <= 16383 && size < limit) {
      const std::size_t grow = std::min(std::max<std::size_t>(produced / 2, 65536), limits::inflate_step);
      size = std::min(size + grow, limit);
      // Past the first room the buffer goes straight to the limit: one move,
      // and never a doubling beyond the cap.
      if (size > stream.out_capacity) stream.reserve(limit, produced);
    }
    std::size_t used = 0, made = 0;
    const auto rc = inflate_into(stream, input.subspan(consumed), stream.out.get() + produced, size - produced, used, made);
    if (!rc) return std::unexpected(rc.error());
    consumed += used;
    produced += made;
    if (produced > cap) return std::unexpected(RfbError::protocol("compressed data too large"));
    if ((used == 0 && made == 0) || *rc == RawResult::End) break;
    if (consumed == input.size() && produced < size) break;
  }
  return std::span<const uint8_t>(stream.out.get(), produced);
}

// ZRLE is decoded as its bytes arrive: the compressed bytes go straight from
// the input into the inflater, which fills a small buffer kept for the
// connection, and tiles are written from it while it holds more than the
// largest tile can take (so no tile is ever written in part and the picture
// never depends on how the bytes were cut); the rest waits there for the
// next bytes, or for the rectangle's last. A failed tile's error is held until
// the rectangle's compressed bytes are all in, so inflate errors and the
// output cap come first, as for a rectangle taken whole.
StepProgress step_zrle_data(InflateStream& z, RectProgress& rect, std::span<const uint8_t> in, Framebuffer& fb,
                            bool sixteen_bit, bool& finished) {
  std::size_t pos = 0;
  if (!rect.length_read) {
    if (in.size() < 4) return StepProgress::incomplete();
    const uint32_t len = be32(in.data());
    if (len > limits::max_compressed_length)
      return StepProgress::failed(RfbError::protocol(fmt::format("length too large ({} bytes)", len)));
    rect.length_read = true;
    rect.compressed_left = len;
    z.held = 0;
    z.made = 0;
    z.failure.reset();
    z.reserve(InflateStream::kZrleChunk, 0);
    pos = 4;
  }
  const uint64_t tiles = uint64_t{(rect.width + 63) / 64} * ((rect.height + 63) / 64);
  const uint64_t cap = tiles * 600 + uint64_t{rect.width} * rect.height * 6 + 1024;
  bool drained = false;  // every compressed byte is in and inflated
  // The step ends early (having made progress: the next one goes on from
  // here) once it wrote its share of tiles or inflated its share of bytes.
  uint64_t tiles_left = kZrleStepTiles;
  std::size_t inflated = 0;
  for (;;) {
    if (!z.failure && rect.done < tiles) {
      const uint8_t* p = z.out.get();
      const uint64_t before = rect.done;
      const TileEnd e = decode_zrle_some(p, p + z.held, drained ? 0 : InflateStream::kZrleTileBound, tiles_left,
                                         rect.done, rect.x, rect.y, rect.width, rect.height, fb,
                                         sixteen_bit, z.tile, z.failure);
      const auto used = static_cast<std::size_t>(p - z.out.get());
      if ((e == TileEnd::Short || e == TileEnd::Paused) && used > 0) std::memmove(z.out.get(), p, z.held - used);
      z.held -= used;
      tiles_left -= rect.done - before;
      if (e == TileEnd::Paused) return StepProgress::advanced(pos);
    }
    // Output past the last tile (or a failed one) only counts toward the cap.
    if (z.failure || rect.done == tiles) z.held = 0;
    if (drained) break;
    const auto avail = static_cast<std::size_t>(std::min<uint64_t>(in.size() - pos, rect.compressed_left));
    if (z.ended) {  // the stream's final block is behind: the rest is ignored
      pos += avail;
      rect.compressed_left -= avail;
      if (rect.compressed_left > 0) return pos > 0 ? StepProgress::advanced(pos) : StepProgress::incomplete();
      drained = true;
      continue;
    }
    std::size_t used = 0, made = 0;
    const auto rc = inflate_into(z, in.subspan(pos, avail), z.out.get() + z.held, z.out_capacity - z.held, used, made);
    if (!rc) return StepProgress::failed(rc.error());
    pos += used;
    rect.compressed_left -= used;
    z.held += made;
    z.made += made;
    if (z.made > cap) return StepProgress::failed(RfbError::protocol("compressed data too large"));
    if (*rc == RawResult::End) z.ended = true;
    if (used == 0 && made == 0 && !z.ended) {
      if (rect.compressed_left > 0) return pos > 0 ? StepProgress::advanced(pos) : StepProgress::incomplete();
      drained = true;
    }
    inflated += made;
    if (inflated >= kZrleStepInflate && !drained) return StepProgress::advanced(pos);
  }
  z.held = 0;
  if (z.failure) return StepProgress::failed(std::move(*z.failure));
  if (rect.done < tiles) return StepProgress::failed(truncated());
  fb.add_damage(rect.x, rect.y, rect.width, rect.height);
  finished = true;
  return StepProgress::advanced(pos);
}

std::optional<RfbError> decode_zrle(std::span<const uint8_t> data, uint32_t x, uint32_t y, uint32_t width,
                                    uint32_t height, Framebuffer& fb, bool sixteen_bit) {
  const uint8_t* p = data.data();
  uint64_t done = 0;
  std::vector<uint32_t> tile;
  std::optional<RfbError> error;
  switch (decode_zrle_some(p, p + data.size(), 0, UINT64_MAX, done, x, y, width, height, fb, sixteen_bit, tile,
                           error)) {
    case TileEnd::Done:
      return std::nullopt;
    case TileEnd::Short:
    case TileEnd::Paused:
      return truncated();
    case TileEnd::Failed:
      break;
  }
  return error;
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

}  // namespace vt::rfb
