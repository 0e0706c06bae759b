#include "vt/media/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace vt::media {

namespace {

YuvPicture view_of(const Plane& y, const Plane& cb, const Plane& cr, uint64_t width, uint64_t height, bool chroma444,
                   bool full_range) {
  return YuvPicture{y.bytes(), cb.bytes(),  cr.bytes(),  width,      height,
                    chroma444, full_range, y.stride(), cb.stride(), cr.stride()};
}

}  // namespace

YuvPicture yuv_view(const DisplayFrame& f) {
  return view_of(f.y, f.cb, f.cr, f.width, f.height, f.chroma444, f.full_range);
}

YuvPicture yuv_view(const Planes& p) { return view_of(p.y, p.cb, p.cr, p.width, p.height, p.chroma444, p.full_range); }

namespace {

// The conversion, per pixel, in single precision:
//   Y' = (Y - y_offset) * y_scale,  Cb' = (Cb - 128) * c_scale,  Cr' likewise
//   R = Y' + 1.5748 Cr',  G = Y' - 0.187324 Cb' - 0.468124 Cr',  B = Y' + 1.8556 Cb'
// each rounded to the nearest integer (halves up) and limited to 0..255.
// 4:2:0 chroma is interpolated bilinearly at (x / 2, max(y / 2 - 1/4, 0)):
// the weights are multiples of 1/8, so the interpolated sample is an integer
// count of eighths (0..2040), exact in single precision. Every path below
// does the same float operations in the same order, so all give the same bytes.
struct Coefficients {
  float y_offset, y_scale, c_scale;
};
constexpr float kRCr = 1.5748f, kGCb = 0.187324f, kGCr = 0.468124f, kBCb = 1.8556f;

// The largest float below 1/2: adding it and truncating rounds halves up, for
// every float from 0 to far beyond 255 (the sum stays exact or rounds the
// right way); negative values give 0 or less, which are limited to 0 anyway.
constexpr float kHalfDown = 0.49999997f;

inline uint8_t to_byte(float v) {
  float r = v + kHalfDown;
  if (!(r >= 1.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(r));
}

// Chroma samples of one output row: bytes (4:4:4, scale 1) or eighths
// (interpolated 4:2:0, scale 1/8).
template <typename C>
struct ChromaRow {
  const C* cb;
  const C* cr;
  float scale;
};

template <typename C>
inline void convert_pixel(uint8_t y, C cb_in, C cr_in, float scale, const Coefficients& k, uint8_t* dst) {
  float yy = (static_cast<float>(y) - k.y_offset) * k.y_scale;
  float pb = (static_cast<float>(cb_in) * scale - 128.0f) * k.c_scale;
  float pr = (static_cast<float>(cr_in) * scale - 128.0f) * k.c_scale;
  dst[0] = to_byte(yy + kRCr * pr);
  dst[1] = to_byte(yy - kGCb * pb - kGCr * pr);
  dst[2] = to_byte(yy + kBCb * pb);
  dst[3] = 255;
}

#if defined(__SSE2__) || defined(_M_X64)
// Eight samples (bytes or 16-bit eighths) as two vectors of four floats.
inline void load8(const uint8_t* p, __m128& lo, __m128& hi) {
  __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
  hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128()));
}
inline void load8(const int16_t* p, __m128& lo, __m128& hi) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
  hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128()));
}

struct Lanes {
  __m128 y_offset, y_scale, c_scale, scale, c128, r_cr, g_cb, g_cr, b_cb, half_down;
};

// R, G, B of four pixels, rounded to integers (not yet limited).
inline void rgb4(__m128 y, __m128 cb, __m128 cr, const Lanes& k, __m128i& r, __m128i& g, __m128i& b) {
  __m128 yy = _mm_mul_ps(_mm_sub_ps(y, k.y_offset), k.y_scale);
  __m128 pb = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(cb, k.scale), k.c128), k.c_scale);
  __m128 pr = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(cr, k.scale), k.c128), k.c_scale);
  __m128 rf = _mm_add_ps(yy, _mm_mul_ps(k.r_cr, pr));
  __m128 gf = _mm_sub_ps(_mm_sub_ps(yy, _mm_mul_ps(k.g_cb, pb)), _mm_mul_ps(k.g_cr, pr));
  __m128 bf = _mm_add_ps(yy, _mm_mul_ps(k.b_cb, pb));
  r = _mm_cvttps_epi32(_mm_add_ps(rf, k.half_down));
  g = _mm_cvttps_epi32(_mm_add_ps(gf, k.half_down));
  b = _mm_cvttps_epi32(_mm_add_ps(bf, k.half_down));
}
#endif

// One output row of `width` pixels.
template <typename C>
void convert_row(const uint8_t* y, ChromaRow<C> c, std::size_t width, const Coefficients& k, uint8_t* dst) {
  std::size_t x = 0;
#if defined(__SSE2__) || defined(_M_X64)
  const Lanes l{_mm_set1_ps(k.y_offset), _mm_set1_ps(k.y_scale), _mm_set1_ps(k.c_scale), _mm_set1_ps(c.scale),
                _mm_set1_ps(128.0f),     _mm_set1_ps(kRCr),      _mm_set1_ps(kGCb),      _mm_set1_ps(kGCr),
                _mm_set1_ps(kBCb),       _mm_set1_ps(kHalfDown)};
  const __m128i alpha = _mm_set1_epi16(255);
  for (; x + 8 <= width; x += 8) {
    __m128 y0, y1, b0, b1, r0, r1;
    load8(y + x, y0, y1);
    load8(c.cb + x, b0, b1);
    load8(c.cr + x, r0, r1);
    __m128i ri0, gi0, bi0, ri1, gi1, bi1;
    rgb4(y0, b0, r0, l, ri0, gi0, bi0);
    rgb4(y1, b1, r1, l, ri1, gi1, bi1);
    // Saturating packs limit to 0..255: 32 -> 16 bits signed, then 16 -> 8 bits unsigned.
    __m128i rb = _mm_packus_epi16(_mm_packs_epi32(ri0, ri1), _mm_packs_epi32(bi0, bi1));  // R0..7 B0..7
    __m128i ga = _mm_packus_epi16(_mm_packs_epi32(gi0, gi1), alpha);                      // G0..7 A0..7
    __m128i rg = _mm_unpacklo_epi8(rb, ga);                                                // R G pairs
    __m128i ba = _mm_unpackhi_epi8(rb, ga);                                                // B A pairs
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16), _mm_unpackhi_epi16(rg, ba));
  }
#endif
  for (; x < width; ++x) convert_pixel(y[x], c.cb[x], c.cr[x], c.scale, k, dst + 4 * x);
}

// Interpolated 4:2:0 chroma of one output row in eighths. `top` and `bottom`
// are the two chroma rows around it and `a` the bottom row's weight in
// quarters (0, 1 or 3); `mix` holds cw + 1 entries.
void upsample_row(const uint8_t* top, const uint8_t* bottom, int a, std::size_t cw, std::size_t width, int16_t* mix,
                  int16_t* out) {
  const int b = 4 - a;
  for (std::size_t i = 0; i < cw; ++i) mix[i] = static_cast<int16_t>(b * top[i] + a * bottom[i]);
  mix[cw] = mix[cw - 1];  // the column after the last repeats it
  const std::size_t pairs = width / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    out[2 * i] = static_cast<int16_t>(2 * mix[i]);
    out[2 * i + 1] = static_cast<int16_t>(mix[i] + mix[i + 1]);
  }
  if (width % 2 != 0) out[width - 1] = static_cast<int16_t>(2 * mix[pairs]);
}

// Whether `plane` holds `rows` rows of `width` samples, `stride` bytes apart.
bool plane_fits(std::span<const uint8_t> plane, std::size_t stride, uint64_t width, uint64_t rows) {
  if (width == 0 || rows == 0) return true;
  if (stride < width || plane.size() < width) return false;
  return rows - 1 <= (plane.size() - width) / stride;
}

struct Layout {
  uint64_t w, h, cw, ch;
  std::size_t ys, bs, rs;  // strides
};

Layout checked_layout(const YuvPicture& pic) {
  Layout l{pic.width, pic.height, 0, 0, 0, 0, 0};
  l.cw = pic.chroma444 ? l.w : (l.w + 1) / 2;
  l.ch = pic.chroma444 ? l.h : (l.h + 1) / 2;
  l.ys = pic.y_stride != 0 ? pic.y_stride : l.w;
  l.bs = pic.cb_stride != 0 ? pic.cb_stride : l.cw;
  l.rs = pic.cr_stride != 0 ? pic.cr_stride : l.cw;
  if (!plane_fits(pic.y, l.ys, l.w, l.h) || !plane_fits(pic.cb, l.bs, l.cw, l.ch) ||
      !plane_fits(pic.cr, l.rs, l.cw, l.ch)) {
    throw std::invalid_argument("planes smaller than the picture");
  }
  return l;
}

void convert(const YuvPicture& pic, const Layout& l, uint8_t* dst) {
  const auto [w, h, cw, ch, ys, bs, rs] = l;
  if (w == 0 || h == 0) return;
  const Coefficients k = pic.full_range ? Coefficients{0.0f, 1.0f, 1.0f} : Coefficients{16.0f, 1.1643835f, 1.1383928f};

  if (pic.chroma444) {
    for (uint64_t row = 0; row < h; ++row, dst += 4 * w) {
      convert_row(pic.y.data() + row * ys, ChromaRow<uint8_t>{pic.cb.data() + row * bs, pic.cr.data() + row * rs, 1.0f},
                  w, k, dst);
    }
    return;
  }
  // Row buffers: the vertical mixes (cw + 1) and the interpolated rows (width).
  std::vector<int16_t> buffers(2 * (cw + 1) + 2 * w);
  int16_t* mix = buffers.data();
  int16_t* cb8 = mix + (cw + 1);
  int16_t* cr8 = cb8 + w;
  int16_t* mix_r = cr8 + w;
  for (uint64_t row = 0; row < h; ++row, dst += 4 * w) {
    // Vertical position max(row / 2 - 1/4, 0) = (2 row - 1) / 4 from row 1 on.
    uint64_t y0 = 0;
    int a = 0;
    if (row > 0) {
      y0 = (2 * row - 1) / 4;
      a = static_cast<int>((2 * row - 1) % 4);
    }
    const uint64_t y1 = std::min(y0 + 1, ch - 1);
    upsample_row(pic.cb.data() + y0 * bs, pic.cb.data() + y1 * bs, a, cw, w, mix, cb8);
    upsample_row(pic.cr.data() + y0 * rs, pic.cr.data() + y1 * rs, a, cw, w, mix_r, cr8);
    convert_row(pic.y.data() + row * ys, ChromaRow<int16_t>{cb8, cr8, 0.125f}, w, k, dst);
  }
}

}  // namespace

void yuv_to_rgba(const YuvPicture& pic, std::span<uint8_t> out) {
  Layout l = checked_layout(pic);
  if (l.h != 0 && l.w > out.size() / 4 / l.h) throw std::invalid_argument("output smaller than the picture");
  convert(pic, l, out.data());
}

std::vector<uint8_t> yuv_to_rgba(const YuvPicture& pic) {
  Layout l = checked_layout(pic);
  std::vector<uint8_t> out(l.w * l.h * 4);
  convert(pic, l, out.data());
  return out;
}

std::vector<uint8_t> yuv_to_rgba(const DisplayFrame& frame) { return yuv_to_rgba(yuv_view(frame)); }

PictureDifference compare_rgba_images(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) throw std::invalid_argument("dimensioni diverse");
  double sum = 0;
  double sum_sq = 0;
  uint64_t count = 0;
  int largest = 0;
  for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      int d = std::abs(static_cast<int>(a[i + c]) - static_cast<int>(b[i + c]));
      sum += d;
      sum_sq += static_cast<double>(d) * d;
      largest = std::max(largest, d);
    }
    count += 3;
  }
  double n = static_cast<double>(std::max<uint64_t>(count, 1));
  double mse = sum_sq / n;
  PictureDifference r;
  r.mean = sum / n;
  r.psnr = mse != 0 ? 10.0 * std::log10(65025.0 / mse) : std::numeric_limits<double>::infinity();
  r.max = static_cast<uint8_t>(largest);
  return r;
}

}  // namespace vt::media
