#include "vt/rfb/framebuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "vt/rfb/limits.h"

namespace vt::rfb {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are stored as little-endian words");

uint32_t sat_add(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

}  // namespace

std::vector<PixelRect> Framebuffer::take_damage() {
  std::vector<PixelRect> out;
  out.swap(damage_);
  return out;
}

void Framebuffer::add_damage(PixelRect r) {
  uint32_t right = std::min(sat_add(r.x, r.width), width_);
  uint32_t bottom = std::min(sat_add(r.y, r.height), height_);
  if (r.x >= right || r.y >= bottom) return;
  if (!damage_.empty()) {
    const PixelRect& last = damage_.back();
    if (r.x >= last.x && r.y >= last.y && right <= sat_add(last.x, last.width) &&
        bottom <= sat_add(last.y, last.height))
      return;
  }
  damage_.push_back(PixelRect{r.x, r.y, right - r.x, bottom - r.y});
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
  uint32_t right = std::min(sat_add(x, w), width_);
  uint32_t bottom = std::min(sat_add(y, h), height_);
  if (x >= right || y >= bottom) return std::nullopt;
  return PixelRect{x, y, right - x, bottom - y};
}

void Framebuffer::put_pixels(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint32_t> values) {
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
  if (bytes.size() / 2 < uint64_t{w} * h) return;
  auto c = clip(x, y, w, h);
  if (!c) return;
  for (uint32_t row = 0; row < c->height; ++row) {
    uint32_t* __restrict dst = pixels_.data() + std::size_t{y + row} * width_ + x;
    const uint8_t* __restrict src = bytes.data() + (std::size_t{row} * w) * 2;
    for (uint32_t col = 0; col < c->width; ++col) {
      uint16_t v16;
      std::memcpy(&v16, src + std::size_t{col} * 2, 2);
      const uint32_t v = v16;
      const uint32_t r = ((v >> 8) & 0xF8u) | (v >> 13);
      const uint32_t g = ((v >> 3) & 0xFCu) | ((v >> 9) & 0x3u);
      const uint32_t b = ((v << 3) & 0xF8u) | ((v >> 2) & 0x7u);
      dst[col] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
  }
}

void Framebuffer::fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t colour) {
  auto c = clip(x, y, w, h);
  if (!c) return;
  uint32_t v = (colour & 0x00FFFFFFu) | 0xFF000000u;
  uint32_t* first = pixels_.data() + std::size_t{y} * width_ + x;
  std::fill_n(first, c->width, v);
  for (uint32_t row = 1; row < c->height; ++row)
    std::memcpy(first + std::size_t{row} * width_, first, std::size_t{c->width} * 4);
}

void Framebuffer::copy_rect(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return;
  auto inside = [&](uint32_t x, uint32_t y) {
    return uint64_t{x} + w <= width_ && uint64_t{y} + h <= height_;
  };
  if (!inside(sx, sy) || !inside(dx, dy)) return;
  auto row_ptr = [&](uint32_t x, uint32_t y) { return pixels_.data() + std::size_t{y} * width_ + x; };
  if (sy < dy) {
    for (uint32_t r = h; r-- > 0;) std::memmove(row_ptr(dx, dy + r), row_ptr(sx, sy + r), std::size_t{w} * 4);
  } else {
    for (uint32_t r = 0; r < h; ++r) std::memmove(row_ptr(dx, dy + r), row_ptr(sx, sy + r), std::size_t{w} * 4);
  }
}

bool Framebuffer::resize(uint32_t width, uint32_t height) {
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
