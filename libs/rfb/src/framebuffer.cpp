/*
 * Keeps the pixels as 32-bit 0xAARRGGBB words with alpha forced to 0xFF, writes 32-bit, BGRX,
 * RGB565 and solid-colour data into rectangles clipped to its size, and records damage rectangles
 * that take_damage hands over and clears. Row converters use AVX2 when the CPU has it, checked
 * once, and finish leftover pixels in scalar code. A resize resets pixels and damage and bumps the
 * generation; large pixel stores are freed through release_aside.
 */
#include "vt/rfb/framebuffer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "vt/base/release.h"
#include "vt/rfb/limits.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_RFB_X86_SIMD 1
#endif

namespace vt::rfb {
namespace {

// put_bgrx reads four bytes as one word and the AVX2 paths build words from bytes; both give
// 0xAARRGGBB only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "pixels are stored as little-endian words");

uint32_t sat_add(uint32_t a, uint32_t b) {
  // Sums clamp at UINT32_MAX instead of wrapping: x = 0xFFFFFFF0 with width 0x20 gives 0xFFFFFFFF,
  // which callers then clip to the framebuffer's size.
  uint64_t s = uint64_t{a} + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

// One RGB565 pixel (little-endian bytes) as 0xFFRRGGBB.
uint32_t rgb565_word(uint32_t v) {
  // Each channel's top bits are repeated into its low bits so full values reach 0xFF: v = 0xF800
  // gives red 0xF8 | 0x07 = 0xFF, and 0x001F gives blue 0xFF. Expects v below 0x10000.
  const uint32_t r = ((v >> 8) & 0xF8u) | (v >> 13);
  const uint32_t g = ((v >> 3) & 0xFCu) | ((v >> 9) & 0x3u);
  const uint32_t b = ((v << 3) & 0xF8u) | ((v >> 2) & 0x7u);
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

#ifdef VT_RFB_X86_SIMD
// The same widening on 16-bit lanes, 16 pixels a step: each lane becomes
// blue | green << 8 and red | 0xFF00, interleaved into 32-bit pixels.
__attribute__((target("avx2"))) uint32_t rgb565_row_avx2(const uint8_t* src, uint32_t* dst, uint32_t n) {
  const __m256i f8 = _mm256_set1_epi16(0xF8), fc = _mm256_set1_epi16(0xFC), three = _mm256_set1_epi16(3),
                seven = _mm256_set1_epi16(7), alpha = _mm256_set1_epi16(static_cast<short>(0xFF00));
  uint32_t i = 0;
  // Returns how many pixels it converted, a multiple of 16; each 32-byte load stays inside the 2 *
  // n source bytes while i + 16 <= n.
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * std::size_t{i}));
    const __m256i r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 8), f8), _mm256_srli_epi16(v, 13));
    const __m256i g = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 3), fc),
                                      _mm256_and_si256(_mm256_srli_epi16(v, 9), three));
    const __m256i b = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 3), f8),
                                      _mm256_and_si256(_mm256_srli_epi16(v, 2), seven));
    const __m256i gb = _mm256_or_si256(b, _mm256_slli_epi16(g, 8)), ra = _mm256_or_si256(r, alpha);
    // The unpacks work within 128-bit halves: pixels 0-3 and 8-11, 4-7 and 12-15.
    const __m256i lo = _mm256_unpacklo_epi16(gb, ra), hi = _mm256_unpackhi_epi16(gb, ra);
    // 0x20 joins the low halves of lo and hi for pixels 0-7; 0x31 joins the high halves for pixels
    // 8-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return i;
}


// Three-byte pixels (blue, green, red) to 0xFFRRGGBB, eight a step; each
// step reads 16 bytes from 3 * i and from 3 * i + 12, so it stops 10 pixels
// before the end.
__attribute__((target("avx2"))) uint32_t bgr24_row_avx2(const uint8_t* src, uint32_t* dst, uint32_t n) {
  // A -1 index zeroes its byte, which the OR below turns into 0xFF alpha; the byte shuffle works
  // within each 128-bit half, so the pattern repeats and the second load fills the upper half.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t i = 0;
  // The last load ends at byte 3 * i + 28, inside 3 * n only while i + 10 <= n: with n = 18, steps
  // run at i = 0 and 8, and pixels 16 and 17 go to the scalar loop.
  for (; i + 10 <= n; i += 8) {
    const uint8_t* p = src + 3 * std::size_t{i};
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_or_si256(_mm256_shuffle_epi8(v, spread), alpha));
  }
  return i;
}
#endif

}  // namespace

bool have_avx2() {
#ifdef VT_RFB_X86_SIMD
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

void bgr24_row(const uint8_t* src, uint32_t* dst, uint32_t n) {
  uint32_t i = 0;
#ifdef VT_RFB_X86_SIMD
  if (have_avx2()) i = bgr24_row_avx2(src, dst, n);
#endif
  for (const uint8_t* p = src + 3 * std::size_t{i}; i < n; ++i, p += 3)
    dst[i] = 0xFF000000u | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

void rgb565_row(const uint8_t* src, uint32_t* dst, uint32_t n) {
  uint32_t i = 0;
#ifdef VT_RFB_X86_SIMD
  if (have_avx2()) i = rgb565_row_avx2(src, dst, n);
#endif
  for (; i < n; ++i) dst[i] = rgb565_word(src[2 * std::size_t{i}] | (uint32_t{src[2 * std::size_t{i} + 1]} << 8));
}

namespace {
std::atomic<PixelStoreFreed> pixel_store_watch{nullptr};
}  // namespace

void watch_pixel_stores_freed(PixelStoreFreed watch) { pixel_store_watch.store(watch); }

void detail::note_pixel_store_freed(std::size_t bytes) {
  if (bytes < base::kReleaseAsideBytes) return;
  if (PixelStoreFreed watch = pixel_store_watch.load()) watch(bytes);
}

Framebuffer::~Framebuffer() {
  // Stores below kReleaseAsideBytes are freed here; larger ones are moved into a task for
  // base::release_aside, which frees them by swapping with an empty vector.
  if (pixels_.capacity() * sizeof(uint32_t) < base::kReleaseAsideBytes) return;
  base::release_aside([pixels = std::move(pixels_)]() mutable { Pixels().swap(pixels); });
}

std::vector<PixelRect> Framebuffer::take_damage() {
  std::vector<PixelRect> out;
  // Swapping hands the list over without a copy and leaves damage_ empty for the next updates.
  out.swap(damage_);
  return out;
}

void Framebuffer::add_damage(PixelRect r) {
  uint32_t right = std::min(sat_add(r.x, r.width), width_);
  uint32_t bottom = std::min(sat_add(r.y, r.height), height_);
  // A rectangle that clips to nothing, as when x is past the width, adds no damage.
  if (r.x >= right || r.y >= bottom) return;
  // Only the latest rectangle is checked, so one wholly inside it is dropped, but repeats of older
  // ones are still kept.
  if (!damage_.empty()) {
    const PixelRect& last = damage_.back();
    if (r.x >= last.x && r.y >= last.y && right <= sat_add(last.x, last.width) &&
        bottom <= sat_add(last.y, last.height))
      return;
  }
  damage_.push_back(PixelRect{r.x, r.y, right - r.x, bottom - r.y});
  // Past max_damage_rects the list collapses into one bounding box: (0,0,10,10) and (50,50,5,5)
  // would become (0,0,55,55).
  if (damage_.size() > limits::max_damage_rects) {
    uint32_t x0 = std::numeric_limits<uint32_t>::max(), y0 = x0, x1 = 0, y1 = 0;
    for (const PixelRect& d : damage_) {
      x0 = std::min(x0, d.x);
      y0 = std::min(y0, d.y);
      x1 = std::max(x1, sat_add(d.x, d.width));
      y1 = std::max(y1, sat_add(d.y, d.height));
    }
    damage_.assign(1, PixelRect{x0, y0, x1 - x0, y1 - y0});
  }
}

std::optional<PixelRect> Framebuffer::clip(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
  // Only the size is trimmed; the origin stays as given. With width 100, x = 90 and w = 20 give
  // width 10.
  uint32_t right = std::min(sat_add(x, w), width_);
  uint32_t bottom = std::min(sat_add(y, h), height_);
  if (x >= right || y >= bottom) return std::nullopt;
  return PixelRect{x, y, right - x, bottom - y};
}

void Framebuffer::put_pixels(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint32_t> values) {
  // The span must hold the whole unclipped w * h, or nothing is drawn; rows are read at stride w
  // even when clipping narrows what is written.
  if (values.size() < uint64_t{w} * h) return;
  auto c = clip(x, y, w, h);
  if (!c) return;
  for (uint32_t row = 0; row < c->height; ++row) {
    const uint32_t* src = values.data() + std::size_t{row} * w;
    uint32_t* dst = pixels_.data() + std::size_t{y + row} * width_ + x;
    for (uint32_t col = 0; col < c->width; ++col) dst[col] = src[col] | 0xFF000000u;
  }
}

void Framebuffer::put_bgrx(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> bytes) {
  if (bytes.size() / 4 < uint64_t{w} * h) return;
  auto c = clip(x, y, w, h);
  if (!c) return;
  // Blue, green, red, ignored read as a little-endian word is 0x??RRGGBB: one
  // pass that loads each word and sets its alpha byte.
  for (uint32_t row = 0; row < c->height; ++row) {
    // __restrict tells the compiler the source bytes and destination pixels don't overlap; memcpy
    // reads each word with no alignment needed.
    uint32_t* __restrict dst = pixels_.data() + std::size_t{y + row} * width_ + x;
    const uint8_t* __restrict src = bytes.data() + (std::size_t{row} * w) * 4;
    for (uint32_t col = 0; col < c->width; ++col) {
      uint32_t v;
      std::memcpy(&v, src + std::size_t{col} * 4, 4);
      dst[col] = v | 0xFF000000u;
    }
  }
}

void Framebuffer::put_rgb565(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> bytes) {
  // As in put_pixels, short input draws nothing, and source rows keep the unclipped stride of w *
  // 2 bytes.
  if (bytes.size() / 2 < uint64_t{w} * h) return;
  auto c = clip(x, y, w, h);
  if (!c) return;
  for (uint32_t row = 0; row < c->height; ++row)
    rgb565_row(bytes.data() + (std::size_t{row} * w) * 2, pixels_.data() + std::size_t{y + row} * width_ + x, c->width);
}

void Framebuffer::fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t colour) {
  auto c = clip(x, y, w, h);
  if (!c) return;
  uint32_t v = (colour & 0x00FFFFFFu) | 0xFF000000u;
  uint32_t* first = pixels_.data() + std::size_t{y} * width_ + x;
  std::fill_n(first, c->width, v);
  // Wide rows are copies of the first (memcpy's wide stores); narrow ones,
  // such as tiles, are filled in place without a call per row.
  for (uint32_t row = 1; row < c->height; ++row) {
    if (c->width >= 256) {
      std::memcpy(first + std::size_t{row} * width_, first, std::size_t{c->width} * 4);
    } else {
      std::fill_n(first + std::size_t{row} * width_, c->width, v);
    }
  }
}

void Framebuffer::copy_rect(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return;
  auto inside = [&](uint32_t x, uint32_t y) {
    return uint64_t{x} + w <= width_ && uint64_t{y} + h <= height_;
  };
  // Unlike the other writers this doesn't clip: if either source or destination reaches past the
  // framebuffer, nothing is copied.
  if (!inside(sx, sy) || !inside(dx, dy)) return;
  auto row_ptr = [&](uint32_t x, uint32_t y) { return pixels_.data() + std::size_t{y} * width_ + x; };
  // When the destination lies lower, rows go bottom-up so overlapping source rows are read before
  // they are overwritten: sy = 0, dy = 1, h = 3 copies rows 2, 1, 0. memmove covers overlap within
  // a row.
  if (sy < dy) {
    for (uint32_t r = h; r-- > 0;) std::memmove(row_ptr(dx, dy + r), row_ptr(sx, sy + r), std::size_t{w} * 4);
  } else {
    for (uint32_t r = 0; r < h; ++r) std::memmove(row_ptr(dx, dy + r), row_ptr(sx, sy + r), std::size_t{w} * 4);
  }
}

bool Framebuffer::resize(uint32_t width, uint32_t height) {
  // The same size keeps the pixels and returns false; any other size resets every pixel to opaque
  // black and drops pending damage.
  if (width == width_ && height == height_) return false;
  width_ = width;
  height_ = height;
  pixels_.assign(std::size_t{width} * height, 0xFF000000u);
  damage_.clear();
  ++generation_;
  resized_ = true;
  return true;
}

std::optional<PixelRect> Framebuffer::copy_region(PixelRect rect, std::vector<uint8_t>& out) const {
  auto c = clip(rect.x, rect.y, rect.width, rect.height);
  if (!c) return std::nullopt;
  // Bytes come out blue, green, red, alpha per pixel; out is resized to the clipped size, and the
  // clipped rectangle is returned so the caller knows which area it holds.
  out.resize(std::size_t{c->width} * c->height * 4);
  for (uint32_t row = 0; row < c->height; ++row) {
    const uint32_t* src = pixels_.data() + std::size_t{c->y + row} * width_ + c->x;
    uint8_t* dst = out.data() + std::size_t{row} * c->width * 4;
    for (uint32_t col = 0; col < c->width; ++col) {
      uint32_t v = src[col];
      dst[col * 4 + 0] = static_cast<uint8_t>(v);
      dst[col * 4 + 1] = static_cast<uint8_t>(v >> 8);
      dst[col * 4 + 2] = static_cast<uint8_t>(v >> 16);
      dst[col * 4 + 3] = static_cast<uint8_t>(v >> 24);
    }
  }
  return c;
}

}  // namespace vt::rfb
