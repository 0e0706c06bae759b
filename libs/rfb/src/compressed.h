#pragma once
// The compressed encodings: Zlib and ZRLE rectangles over inflate streams
// that last the whole connection, and the Cursor pseudo-encoding's image.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "step_progress.h"
#include "vt/rfb/error.h"
#include "vt/rfb/events.h"
#include "vt/rfb/framebuffer.h"
#include "vt/rfb/session.h"

namespace vt::rfb {

// A zlib stream that keeps its state for the whole connection, with the
// output buffer of its rectangles. The two-byte zlib header is checked here;
// the deflate data after it goes to a raw inflater (ISA-L's where built with
// it, else zlib's). Its adler32 trailer would only follow the stream's final
// block, which RFB servers never send, so no checksum is computed.
// The buffer is kept from rectangle to rectangle (never zeroed or copied on
// reuse) unless it grew past `kKeptOutput`; within a rectangle it grows at
// most once past its first room, straight to the rectangle's cap, so it never
// holds more than the cap plus that first room.
struct InflateStream {
  static constexpr std::size_t kKeptOutput = 64 * 1024 * 1024;

  InflateStream();
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  // Room for `n` bytes, keeping the first `keep`.
  void reserve(std::size_t n, std::size_t keep);
  // Gives a buffer above `kKeptOutput` back after its rectangle.
  void release_large();

  struct Raw;  // the raw deflate decoder
  std::unique_ptr<Raw> raw;
  uint8_t header[2] = {};
  uint8_t header_size = 0;  // header bytes seen, up to 2
  std::unique_ptr<uint8_t[]> out;
  std::size_t out_capacity = 0;

  // ZRLE, decoded as it arrives: the buffer holds `held` inflated bytes not
  // yet written, fewer than `kZrleTileBound` between arrivals (no tile takes
  // more: 1 + 4096 runs of 4 bytes, a failing run's length bytes at most 17),
  // so there is always room for more ...
  static constexpr std::size_t kZrleTileBound = 17 * 1024;
  static constexpr std::size_t kZrleChunk = 128 * 1024;
  std::size_t held = 0;
  uint64_t made = 0;                 // ... `made` bytes inflated for the rectangle so far,
  std::optional<RfbError> failure;   // a failed tile's error, reported once the rectangle is in,
  std::vector<uint32_t> tile;        // a tile not wholly inside the framebuffer,
  bool ended = false;                // and whether the stream's final block has passed.
};

// Inflates one rectangle's compressed bytes on `stream`; the result lives in
// the stream's buffer until its next use.
std::expected<std::span<const uint8_t>, RfbError> inflate_capped(InflateStream& stream, std::span<const uint8_t> input,
                                                             bool exact, std::size_t expected, std::size_t cap);

// Decodes one inflated ZRLE rectangle into `fb`.
std::optional<RfbError> decode_zrle(std::span<const uint8_t> data, uint32_t x, uint32_t y, uint32_t width,
                                    uint32_t height, Framebuffer& fb, bool sixteen_bit);

// A cursor image from its pixels and mask; none for a 0-sized cursor.
std::optional<RfbCursor> decode_cursor(std::span<const uint8_t> pixels, std::span<const uint8_t> mask, uint32_t width,
                                       uint32_t height, uint32_t hotspot_x, uint32_t hotspot_y, bool sixteen_bit);

// One step of a ZRLE rectangle's data, decoded as it arrives on `stream`;
// `finished` is set once the rectangle is complete.
StepProgress step_zrle_data(InflateStream& stream, RectProgress& rect, std::span<const uint8_t> in, Framebuffer& fb,
                            bool sixteen_bit, bool& finished);

}  // namespace vt::rfb
