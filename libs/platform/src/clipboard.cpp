/*
 * Converts clipboard pictures between four forms: the device-independent bitmap (a header of 40
 * bytes or more, then rows of BGR or BGRA pixels), the BMP file (that bitmap behind a file
 * header), PNG, and the RGBA picture of the png library. `dib_to_rgba` checks each header field
 * and every size before it reads a pixel, and always returns rows top-down. `rgba_to_dib` writes
 * only uncompressed 32-bit bottom-up bitmaps with a 40-byte header. PNG input goes through the
 * decoder under size limits and then becomes such a bitmap.
 */
#include "vt/platform/clipboard.h"

#include <bit>
#include <cstring>

namespace vt::platform {
namespace {

// Little-endian reads with no bounds check: callers must first make sure that `at + 3` (or `at +
// 1` for 16 bits) lies inside the span.
uint32_t u32_at(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
int32_t i32_at(std::span<const uint8_t> b, std::size_t at) { return static_cast<int32_t>(u32_at(b, at)); }
uint16_t u16_at(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// One channel through a BI_BITFIELDS mask, scaled to 0..255.
uint8_t masked(uint32_t pixel, uint32_t mask, uint8_t when_no_mask) {
  // A channel with no mask takes `when_no_mask`: 0 for a colour, 255 (opaque) for alpha. Otherwise
  // the value is scaled to 0..255; for mask 0xF800, shift is 11 and max is 31, so the field value
  // 16 gives 16*255/31 = 131.
  if (mask == 0) return when_no_mask;
  int shift = std::countr_zero(mask);
  uint64_t max = mask >> shift;
  uint64_t value = (pixel & mask) >> shift;
  return static_cast<uint8_t>(value * 255 / max);
}

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
// Bounding both sides before any size is multiplied keeps w*h*4 and stride*h far inside 64 bits.
constexpr int32_t kMaxSide = 32768;

}  // namespace

std::size_t ClipboardContent::size() const {
  if (auto* t = as_text()) return t->size();
  if (auto* i = as_image()) return i->size();
  return 0;
}

std::optional<png::RgbaPicture> dib_to_rgba(std::span<const uint8_t> bytes) {
  if (bytes.size() < 40) return std::nullopt;
  const uint32_t header_size = u32_at(bytes, 0);
  if (header_size < 40 || bytes.size() < header_size) return std::nullopt;
  const int32_t width = i32_at(bytes, 4);
  const int32_t height = i32_at(bytes, 8);
  const uint16_t bits = u16_at(bytes, 14);
  const uint32_t compression = u32_at(bytes, 16);
  const uint32_t colours_used = u32_at(bytes, 32);
  // A negative height marks top-down rows; a zero width or height is refused.
  if (width < 1 || width > kMaxSide || height == 0 || height < -kMaxSide || height > kMaxSide) return std::nullopt;
  if (bits != 24 && bits != 32) return std::nullopt;
  if (compression != kBiRgb && compression != kBiBitfields) return std::nullopt;

  uint32_t red_mask = 0, green_mask = 0, blue_mask = 0, alpha_mask = 0;
  uint64_t pixel_start = header_size;
  if (compression == kBiBitfields) {
    if (bytes.size() < 52) return std::nullopt;
    red_mask = u32_at(bytes, 40);
    green_mask = u32_at(bytes, 44);
    blue_mask = u32_at(bytes, 48);
    // A 40-byte header is followed by the three colour masks, so the pixels start at 52. A longer
    // header holds the masks itself, alpha included, and the pixels start right after it.
    if (header_size > 40) {
      if (bytes.size() < 56) return std::nullopt;
      alpha_mask = u32_at(bytes, 52);
    } else {
      pixel_start = 52;
    }
  }
  // Skips the colour table, 4 bytes per entry.
  pixel_start += uint64_t{4} * colours_used;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  const uint64_t bytes_per_pixel = bits / 8;
  // Rows are padded to 4 bytes: width 3 at 24 bits takes 9 bytes, stored in 12.
  const uint64_t stride = (w * bytes_per_pixel + 3) / 4 * 4;
  // The test is written as a subtraction so that a huge stride*h cannot wrap past the buffer's
  // end.
  if (bytes.size() < pixel_start || bytes.size() - pixel_start < stride * h) return std::nullopt;

  png::RgbaPicture out;
  out.width = w;
  out.height = h;
  out.pixels.resize(w * h * 4);
  bool any_alpha = false;
  for (uint64_t r = 0; r < h; ++r) {
    // In a bottom-up bitmap, output row 0 comes from the last stored row.
    const uint64_t stored = height < 0 ? r : h - 1 - r;
    const uint8_t* src = bytes.data() + pixel_start + stored * stride;
    uint8_t* dst = out.pixels.data() + r * w * 4;
    for (uint64_t x = 0; x < w; ++x, dst += 4) {
      const uint8_t* p = src + x * bytes_per_pixel;
      if (bits == 24) {
        dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = 255;
      } else if (compression == kBiRgb) {
        dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = p[3];
        any_alpha = any_alpha || p[3] != 0;
      } else {
        uint32_t pixel = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        dst[0] = masked(pixel, red_mask, 0);
        dst[1] = masked(pixel, green_mask, 0);
        dst[2] = masked(pixel, blue_mask, 0);
        dst[3] = masked(pixel, alpha_mask, 255);
      }
    }
  }
  // A 32-bit bitmap whose fourth bytes are all 0 carries no alpha: opaque.
  if (bits == 32 && compression == kBiRgb && !any_alpha) {
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  }
  return out;
}

std::vector<uint8_t> rgba_to_dib(const png::RgbaPicture& picture) {
  const uint64_t w = picture.width, h = picture.height;
  std::vector<uint8_t> out;
  out.reserve(40 + w * h * 4);
  put_u32(out, 40);
  put_u32(out, static_cast<uint32_t>(w));
  // A positive height declares bottom-up rows, so the loop below copies the picture's last row
  // first.
  put_u32(out, static_cast<uint32_t>(h));
  put_u16(out, 1);
  put_u16(out, 32);
  put_u32(out, kBiRgb);
  put_u32(out, static_cast<uint32_t>(w * 4 * h));
  put_u32(out, 2835);
  put_u32(out, 2835);
  put_u32(out, 0);
  put_u32(out, 0);
  out.resize(40 + w * h * 4);
  uint8_t* dst = out.data() + 40;
  for (uint64_t r = 0; r < h; ++r) {
    const uint8_t* src = picture.pixels.data() + (h - 1 - r) * w * 4;
    for (uint64_t x = 0; x < w; ++x, src += 4, dst += 4) {
      dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = src[3];
    }
  }
  return out;
}

std::vector<uint8_t> dib_to_bmp_file(std::span<const uint8_t> dib) {
  std::vector<uint8_t> out{'B', 'M'};
  out.reserve(kBmpFileHeaderSize + dib.size());
  put_u32(out, static_cast<uint32_t>(kBmpFileHeaderSize + dib.size()));
  put_u32(out, 0);
  // The pixels follow the header (and the masks and colour table, which our
  // own bitmaps don't have).
  uint32_t pixel_offset = static_cast<uint32_t>(kBmpFileHeaderSize) + (dib.size() >= 4 ? u32_at(dib, 0) : 0);
  put_u32(out, pixel_offset);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::optional<std::span<const uint8_t>> bmp_file_to_dib(std::span<const uint8_t> bmp) {
  // Only the length and the "BM" magic are checked; the other file-header fields are ignored, and
  // the bitmap is taken to begin right after the header.
  if (bmp.size() < kBmpFileHeaderSize || bmp[0] != 'B' || bmp[1] != 'M') return std::nullopt;
  return bmp.subspan(kBmpFileHeaderSize);
}

std::optional<std::vector<uint8_t>> rgba_to_png(const png::RgbaPicture& picture) {
  auto bytes = png::encode_png_rgba(picture);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<uint8_t>> png_to_dib(std::span<const uint8_t> png_bytes) {
  png::PngLimits limits;
  limits.max_width = kMaxSide;
  limits.max_height = kMaxSide;
  // The decoder refuses pictures wider or taller than the bitmap reader accepts, or larger than 64
  // MiB once decoded, before any RGBA buffer is made.
  limits.max_decoded_bytes = std::size_t{64} << 20;
  auto picture = png::decode_png_rgba(png_bytes, limits);
  if (!picture) return std::nullopt;
  return rgba_to_dib(*picture);
}

}  // namespace vt::platform
