// Raw, CopyRect, RRE and Hextile rectangles, and server pixel conversion.
// Rows, subrectangles and tiles are written as soon as each is complete, so a
// rectangle may arrive over any number of feeds.
#include <algorithm>

#include "session_internal.h"

namespace vt::rfb {
namespace {
using StepProgress = RfbSession::StepProgress;

// Picks the pixel reader at compile time, so the per-subrectangle loop in step_hextile_as has no
// run-time branch on pixel size.
template <bool Sixteen>
uint32_t pixel_at(const uint8_t* p) {
  if constexpr (Sixteen) {
    return rgb565_pixel(p[0], p[1]);
  } else {
    return bgr_pixel(p);
  }
}

// Fills w x h pixels of rows `stride` apart. Hextile's subrectangles are
// mostly a few pixels wide (text strokes), its backgrounds 16: both without
// the set-up of a general fill.
inline void fill_small(uint32_t* o, std::size_t stride, uint32_t w, uint32_t h, uint32_t colour) {
  for (uint32_t r = 0; r < h; ++r, o += stride) {
    // Widths 1 to 4 fall through from case to case, each adding one pixel: w = 3 writes o[2], then
    // o[1], then o[0].
    switch (w) {
      case 16:
        for (unsigned k = 0; k < 16; ++k) o[k] = colour;
        break;
      case 4:
        o[3] = colour;
        [[fallthrough]];
      case 3:
        o[2] = colour;
        [[fallthrough]];
      case 2:
        o[1] = colour;
        [[fallthrough]];
      case 1:
        o[0] = colour;
        break;
      default:
        std::fill_n(o, w, colour);
    }
  }
}
}  // namespace

// Only whole two-byte pixels are converted, at most max_pixels of them: 7 bytes with max_pixels 10
// give 3 pixels, and the odd byte is ignored.
std::vector<uint32_t> rgb565_to_argb(std::span<const uint8_t> bytes, std::size_t max_pixels) {
  const std::size_t n = std::min(bytes.size() / 2, max_pixels);
  std::vector<uint32_t> out(n);
  rgb565_row(bytes.data(), out.data(), static_cast<uint32_t>(n));
  return out;
}

// Reads one pixel in the format the session asked for after ServerInit: 2 bytes when sixteen_bit,
// else 4 with the fourth ignored.
uint32_t RfbSession::server_pixel(const uint8_t* p) const {
  return settings_.sixteen_bit ? rgb565_pixel(p[0], p[1]) : bgr_pixel(p);
}

// Whole blocks of server pixels go to the framebuffer's bulk writers; the byte span must hold w *
// h pixels of pixel_size() bytes.
void RfbSession::put_server_pixels(Framebuffer& fb, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                   std::span<const uint8_t> bytes) {
  if (settings_.sixteen_bit) {
    fb.put_rgb565(x, y, w, h, bytes);
  } else {
    fb.put_bgrx(x, y, w, h, bytes);
  }
}

// Raw pixels are written as soon as each is whole, so a feed that ends
// inside a row leaves at most part of one pixel behind.
StepProgress RfbSession::step_raw(std::span<const uint8_t> in, Framebuffer& fb) {
  // An empty Raw rectangle carries no data, so advanced(0) lets the feed loop go straight to the
  // next header.
  if (rect_.width == 0 || rect_.height == 0) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(0);
  }
  const std::size_t b = pixel_size();
  const uint64_t total = uint64_t{rect_.width} * rect_.height;
  // Only whole pixels are taken, and never more than the rectangle has left. For example, width
  // 10, 4-byte pixels, 7 done and 60 bytes in gives n = 15 and end = 22.
  const uint64_t n = std::min<uint64_t>(in.size() / b, total - rect_.done);
  if (n == 0) return StepProgress::incomplete();
  const uint8_t* p = in.data();
  const uint64_t end = rect_.done + n;
  const auto first_row = static_cast<uint32_t>(rect_.done / rect_.width);
  for (uint64_t i = rect_.done; i < end;) {
    const auto row = static_cast<uint32_t>(i / rect_.width), col = static_cast<uint32_t>(i % rect_.width);
    const auto k = static_cast<uint32_t>(std::min<uint64_t>(rect_.width - col, end - i));
    // In that example: i = 7 writes the last 3 pixels of row 0, i = 10 writes row 1 whole in one
    // call (rows = 12 / 10 = 1), and i = 20 writes the first 2 pixels of row 2.
    if (col == 0 && k == rect_.width) {  // whole rows in one call
      const auto rows = static_cast<uint32_t>((end - i) / rect_.width);
      put_server_pixels(fb, rect_.x, rect_.y + row, rect_.width, rows, std::span<const uint8_t>(p, b * rows * k));
      p += b * rows * k;
      i += uint64_t{rows} * k;
      continue;
    }
    put_server_pixels(fb, rect_.x + col, rect_.y + row, k, 1, std::span<const uint8_t>(p, b * k));
    p += b * k;
    i += k;
  }
  // Damage covers whole rows from the first touched to the last, rows 0 to 2 in the example, so a
  // partly written row is marked too.
  const auto last_row = static_cast<uint32_t>((end - 1) / rect_.width);
  fb.add_damage(rect_.x, rect_.y + first_row, rect_.width, last_row - first_row + 1);
  rect_.done = end;
  if (end == total) state_ = RfbState::RectHeader;
  // Exactly n * b bytes are consumed; the bytes of a trailing part pixel stay with the caller
  // until the next feed completes them.
  return StepProgress::advanced(static_cast<std::size_t>(n * b));
}

StepProgress RfbSession::step_copy_rect(std::span<const uint8_t> in, Framebuffer& fb) {
  // The four bytes are the source position; the destination is the rectangle's own position, and
  // the size is the same for both.
  if (in.size() < 4) return StepProgress::incomplete();
  fb.copy_rect(be16(in.data()), be16(in.data() + 2), rect_.x, rect_.y, rect_.width, rect_.height);
  fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(4);
}

StepProgress RfbSession::step_rre(std::span<const uint8_t> in, Framebuffer& fb) {
  const std::size_t b = pixel_size();
  std::size_t pos = 0;
  // In RectData the count and background have not been read yet. Switching to RreSubrects
  // afterwards means a later call resumes at the subrectangles without reading that header again.
  if (state_ == RfbState::RectData) {
    if (in.size() < 4 + b) return StepProgress::incomplete();
    const uint32_t count = be32(in.data());
    // A count above the rectangle's pixel area is refused before any subrectangle is read.
    if (count > uint64_t{rect_.width} * rect_.height)
      return StepProgress::failed(RfbError::protocol("RRE subrectangle count"));
    fb.fill_rect(rect_.x, rect_.y, rect_.width, rect_.height, server_pixel(in.data() + 4));
    fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
    rect_.subrects = count;
    rect_.done = 0;
    state_ = RfbState::RreSubrects;
    pos = 4 + b;
  }
  const std::size_t sub = b + 8;
  // Each subrectangle is a pixel then x, y, w and h as 16-bit fields, b + 8 bytes in all; a part
  // subrectangle stops the loop and is read on a later feed.
  while (rect_.done < rect_.subrects && in.size() - pos >= sub) {
    const uint8_t* p = in.data() + pos;
    const uint32_t colour = server_pixel(p);
    const uint32_t sx = be16(p + b), sy = be16(p + b + 2), sw = be16(p + b + 4), sh = be16(p + b + 6);
    // The sums are taken in 64 bits, and a subrectangle reaching past the rectangle fails the
    // session rather than being clipped.
    if (uint64_t{sx} + sw > rect_.width || uint64_t{sy} + sh > rect_.height)
      return StepProgress::failed(RfbError::protocol("RRE subrectangle"));
    fb.fill_rect(rect_.x + sx, rect_.y + sy, sw, sh, colour);
    ++rect_.done;
    pos += sub;
  }
  if (rect_.done == rect_.subrects) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(pos);
  }
  // pos of zero means not even one whole subrectangle was present, so nothing is consumed.
  if (pos == 0) return StepProgress::incomplete();
  return StepProgress::advanced(pos);
}

StepProgress RfbSession::step_hextile(std::span<const uint8_t> in, Framebuffer& fb) {
  return settings_.sixteen_bit ? step_hextile_as<true>(in, fb) : step_hextile_as<false>(in, fb);
}

template <bool Sixteen>
StepProgress RfbSession::step_hextile_as(std::span<const uint8_t> in, Framebuffer& fb) {
  // Tiles are 16 by 16 in row-major order, with smaller tiles at the right and bottom edges: width
  // 40 gives 3 columns, the last one 8 pixels wide.
  const uint32_t cols = (rect_.width + 15) / 16, rows = (rect_.height + 15) / 16;
  const uint64_t tiles = uint64_t{cols} * rows;
  if (tiles == 0) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(0);
  }
  constexpr std::size_t b = Sixteen ? 2 : 4;
  std::size_t pos = 0;
  // rect_.done counts tiles across calls. A tile is only read once all its bytes are in, so each
  // break leaves the current tile whole for the next feed.
  while (rect_.done < tiles) {
    const auto col = static_cast<uint32_t>(rect_.done % cols), row = static_cast<uint32_t>(rect_.done / cols);
    const uint32_t tx = rect_.x + col * 16, ty = rect_.y + row * 16;
    const uint32_t tw = std::min<uint32_t>(16, rect_.width - col * 16), th = std::min<uint32_t>(16, rect_.height - row * 16);
    const std::size_t avail = in.size() - pos;
    if (avail < 1) break;
    const uint8_t* p = in.data() + pos;
    const uint8_t flags = p[0];
    // With the Raw bit set, tw * th pixels follow the flags byte and the other flag bits are not
    // looked at.
    if (flags & 1) {  // Raw
      const std::size_t size = 1 + std::size_t{tw} * th * b;
      if (avail < size) break;
      // Damage for the whole rectangle is added once, when its first tile is drawn.
      if (rect_.done == 0) fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
      put_server_pixels(fb, tx, ty, tw, th, std::span<const uint8_t>(p + 1, size - 1));
      pos += size;
      ++rect_.done;
      continue;
    }
    // Bit 2 adds a background pixel, bit 4 a foreground pixel, bit 8 a count byte and that many
    // subrectangles, bit 16 a pixel per subrectangle. With 4-byte pixels and flags 2, 8 and 16
    // with 3 subrectangles the tile is 1 + 4 + 1 + 3 * 6 = 24 bytes.
    std::size_t size = 1 + ((flags & 2) ? b : 0) + ((flags & 4) ? b : 0);
    std::size_t nsub = 0;
    const std::size_t sub_size = (flags & 16) ? b + 2 : 2;
    if (flags & 8) {
      if (avail < size + 1) break;
      nsub = p[size];
      size += 1 + nsub * sub_size;
    }
    if (avail < size) break;
    if (rect_.done == 0) fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
    std::size_t q = 1;
    if (flags & 2) {
      // Background and foreground live in rect_ so that a tile without bit 2 or bit 4 reuses the
      // colour of an earlier tile of the same rectangle.
      rect_.background = pixel_at<Sixteen>(p + q);
      q += b;
    }
    // A tile inside the framebuffer (always, for a checked rectangle) is
    // filled in place; subrectangles are clamped to the tile.
    const bool inside = uint64_t{tx} + tw <= fb.width() && uint64_t{ty} + th <= fb.height();
    uint32_t* const first = inside ? fb.row(tx, ty) : nullptr;
    const std::size_t stride = fb.width();
    auto fill = [&](uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh, uint32_t colour) {
      if (!inside) return fb.fill_rect(tx + sx, ty + sy, sw, sh, colour);
      // The top byte is set to 0xFF before the pixel is stored directly, since fill_small writes
      // the value unchanged.
      fill_small(first + sy * stride + sx, stride, sw, sh, colour | 0xFF000000u);
    };
    // The background is filled before any subrectangle so that subrectangles draw over it.
    fill(0, 0, tw, th, rect_.background);
    if (flags & 4) {
      rect_.foreground = pixel_at<Sixteen>(p + q);
      q += b;
    }
    if (flags & 8) {
      ++q;  // the count
      for (std::size_t i = 0; i < nsub; ++i) {
        uint32_t colour = rect_.foreground;
        if (flags & 16) {
          colour = pixel_at<Sixteen>(p + q);
          q += b;
        }
        // A subrectangle is two bytes: x in the high and y in the low half of the first, width
        // minus one and height minus one in the second. For example 0x23 then 0x10 gives x 2, y 3,
        // width 2, height 1.
        const uint32_t sx = p[q] >> 4, sy = p[q] & 15, sw = (p[q + 1] >> 4) + 1u, sh = (p[q + 1] & 15) + 1u;
        q += 2;
        // A subrectangle starting outside a small edge tile is skipped, and one reaching past it
        // is cut at the tile's edge.
        if (sx >= tw || sy >= th) continue;
        fill(sx, sy, std::min(sw, tw - sx), std::min(sh, th - sy), colour);
      }
    }
    pos += size;
    ++rect_.done;
  }
  if (rect_.done == tiles) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(pos);
  }
  // pos of zero means not even one whole tile was present, so nothing is consumed.
  if (pos == 0) return StepProgress::incomplete();
  return StepProgress::advanced(pos);
}

}  // namespace vt::rfb
