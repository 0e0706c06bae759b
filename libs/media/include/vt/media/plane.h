#pragma once
// One plane of a picture: `height` rows of `width` samples, each row `stride`
// bytes after the one before (stride >= width). The bytes are shared, never
// changed, and live as long as any copy of the plane: either a packed buffer
// of the plane's own or the decoder's reference-counted picture buffer (no
// copy out of the decoder). Readers go row by row with the stride; `packed()`
// gives the rows back to back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vt::media {

class Plane {
 public:
  Plane() = default;

  // Takes packed rows (stride = width). A buffer smaller than width x height
  // is a programming error (std::invalid_argument).
  Plane(std::vector<uint8_t> packed, std::size_t width, std::size_t height);

  // Rows at `data`, `stride` bytes apart, kept alive by `owner`. A stride
  // below the width is a programming error (std::invalid_argument).
  Plane(std::shared_ptr<const void> owner, const uint8_t* data, std::size_t width, std::size_t height,
        std::size_t stride);

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t stride() const { return stride_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  // Row `r` (r < height).
  std::span<const uint8_t> row(std::size_t r) const { return {data_ + r * stride_, width_}; }
  uint8_t at(std::size_t x, std::size_t y) const { return data_[y * stride_ + x]; }

  // From the first sample of the first row to the last sample of the last
  // row (rows with their padding in between); empty for an empty plane.
  std::span<const uint8_t> bytes() const;

  // The rows back to back (a copy).
  std::vector<uint8_t> packed() const;

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::size_t stride_ = 0;
};

}  // namespace vt::media
