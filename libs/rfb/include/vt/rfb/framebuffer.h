#pragma once
// The client copy of one VNC connection's remote screen.
//
// The `RfbSession` creates it and writes every decoded rectangle into it; the
// `RfbClient`, the VNC session thread and the renderer read it. It is shared as
// a `SharedFramebuffer` (reference-counted, behind its own lock); every
// operation below is called with that lock held. The lock is fair
// (`base::FairMutex`): the decoder takes it for one step at a time, again and
// again, and a reader that asks for it gets it as soon as the decoder's
// current step is over, however long the feed.
//
// Pixels are 0xAARRGGBB words (alpha always 0xFF) stored little-endian, so in
// memory each pixel is the bytes blue, green, red, alpha: the form a renderer
// uploads without conversion. Beside the pixels the framebuffer keeps a short
// damage list (at most 64 rectangles; the 65th collapses the list into one
// bounding box), a generation counter bumped by every resize, and two flags for
// the consumer: `resized` (the whole picture must be uploaded) and
// `update_pending` (the session announced an update the consumer has not taken).
//
// A large pixel store (a huge remote screen: 256 MiB for 16384 x 4096) goes
// back to the system on a thread of its own, whichever thread drops the last
// reference to the framebuffer: the window's thread never waits for it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vt/base/fair_mutex.h"
#include "vt/base/locked.h"

namespace vt::rfb {

// A rectangle in framebuffer pixels.
struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Called on the thread that frees it, with its size, for every pixel store of
// `base::kReleaseAsideBytes` or more (none by default): where a session's
// memory goes back, for tests.
using PixelStoreFreed = void (*)(std::size_t bytes);
void watch_pixel_stores_freed(PixelStoreFreed watch);
namespace detail {
void note_pixel_store_freed(std::size_t bytes);
}

// The framebuffer's allocator: the standard one, telling the watch.
template <typename T>
struct PixelStoreAllocator {
  using value_type = T;
  PixelStoreAllocator() = default;
  template <typename U>
  PixelStoreAllocator(const PixelStoreAllocator<U>&) {}  // NOLINT: as allocators convert
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    std::allocator<T>{}.deallocate(p, n);
    detail::note_pixel_store_freed(n * sizeof(T));
  }
  template <typename U>
  bool operator==(const PixelStoreAllocator<U>&) const {
    return true;
  }
};

class Framebuffer {
 public:
  using Pixels = std::vector<uint32_t, PixelStoreAllocator<uint32_t>>;

  // A new framebuffer: 0 x 0, no damage, generation 0, resized flag set.
  Framebuffer() = default;
  Framebuffer(const Framebuffer&) = default;
  Framebuffer(Framebuffer&&) = default;
  Framebuffer& operator=(const Framebuffer&) = default;
  Framebuffer& operator=(Framebuffer&&) = default;
  // A large pixel store goes back on a "vantrel-release" thread.
  ~Framebuffer();

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint64_t generation() const { return generation_; }
  // width x height values, row by row from the top.
  std::span<const uint32_t> pixels() const { return pixels_; }
  uint32_t pixel(uint32_t x, uint32_t y) const { return pixels_[std::size_t{y} * width_ + x]; }
  // Row y from column x, for a decoder that writes opaque pixels in place;
  // (x, y) must lie inside the framebuffer.
  uint32_t* row(uint32_t x, uint32_t y) { return pixels_.data() + std::size_t{y} * width_ + x; }

  bool resized() const { return resized_; }
  void clear_resized() { resized_ = false; }
  bool update_pending() const { return update_pending_; }
  // Updates finished that changed pixels (frames), counted by the session; an
  // update of only pseudo-rectangles (cursor, size change) is not one.
  uint64_t frames() const { return frames_; }
  void count_frame() { ++frames_; }
  void set_update_pending(bool pending) { update_pending_ = pending; }

  const std::vector<PixelRect>& damage() const { return damage_; }
  // The whole damage list, leaving it empty.
  std::vector<PixelRect> take_damage();

  // Records a changed rectangle (clipped; nothing when empty or already inside
  // the last entry).
  void add_damage(PixelRect rect);
  void add_damage(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { add_damage(PixelRect{x, y, w, h}); }

  // Writes a block of w x h colour values (row r, column c at r * w + c),
  // clipped to the framebuffer, alpha forced to 0xFF. Nothing when `values`
  // holds fewer than w x h values.
  void put_pixels(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint32_t> values);
  // Writes a block of w x h pixels of 4 bytes (blue, green, red, ignored),
  // clipped. Nothing when `bytes` holds fewer than 4 x w x h bytes.
  void put_bgrx(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> bytes);
  // Writes a block of w x h little-endian RGB565 pixels, each channel widened
  // by repeating its top bits, clipped. Nothing when `bytes` holds fewer than
  // 2 x w x h bytes.
  void put_rgb565(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> bytes);
  // Fills the part of the rectangle inside the framebuffer with the low 24
  // bits of `colour` and alpha 0xFF.
  void fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t colour);
  // CopyRect: nothing when w or h is 0 or when the source or destination does
  // not lie wholly inside the framebuffer. Overlap is handled.
  void copy_rect(uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y, uint32_t w, uint32_t h);
  // Resizes to width x height of opaque black; false (and nothing changes)
  // when the size is the same. Empties the damage, bumps the generation and
  // sets the resized flag.
  bool resize(uint32_t width, uint32_t height);
  // Copies the clipped rectangle's rows into `out` (4 bytes a pixel, blue,
  // green, red, alpha) and returns the clipped rectangle; none when nothing of
  // it lies inside.
  std::optional<PixelRect> copy_region(PixelRect rect, std::vector<uint8_t>& out) const;

 private:
  // The part of (x, y, w, h) inside the framebuffer, or none.
  std::optional<PixelRect> clip(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const;

  Pixels pixels_;
  std::vector<PixelRect> damage_;
  uint64_t generation_ = 0;
  uint64_t frames_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool resized_ = true;
  bool update_pending_ = false;
};

// Widens `n` little-endian RGB565 pixels to 0xFFRRGGBB words as put_rgb565
// does (SIMD where the processor has it).
void rgb565_row(const uint8_t* src, uint32_t* dst, uint32_t n);
// Whether the processor runs the AVX2 forms of the pixel loops.
bool have_avx2();
// Widens `n` three-byte pixels (blue, green, red) to 0xFFRRGGBB words.
void bgr24_row(const uint8_t* src, uint32_t* dst, uint32_t n);

using LockedFramebuffer = vt::base::Locked<Framebuffer, vt::base::FairMutex>;
using SharedFramebuffer = std::shared_ptr<LockedFramebuffer>;

}  // namespace vt::rfb
