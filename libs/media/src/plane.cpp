/*
 * Holds an 8-bit sample grid whose rows lie `stride` bytes apart, and keeps the backing memory
 * alive through a shared owner. It takes over a packed vector or wraps outside memory. bytes()
 * spans the rows in place, and packed() copies them back to a tight buffer.
 */
#include "vt/media/plane.h"

#include <algorithm>
#include <stdexcept>

namespace vt::media {

Plane::Plane(std::vector<uint8_t> packed, std::size_t width, std::size_t height) {
  // Dividing rather than multiplying keeps width * height from overflowing; a zero width accepts
  // any height.
  if (width != 0 && height > packed.size() / width) throw std::invalid_argument("plane buffer too small");
  auto storage = std::make_shared<const std::vector<uint8_t>>(std::move(packed));
  data_ = storage->data();
  owner_ = std::move(storage);
  width_ = width;
  height_ = height;
  stride_ = width;
}

Plane::Plane(std::shared_ptr<const void> owner, const uint8_t* data, std::size_t width, std::size_t height,
             std::size_t stride)
    : owner_(std::move(owner)), data_(data), width_(width), height_(height), stride_(stride) {
  if (stride < width || (data == nullptr && width != 0 && height != 0)) throw std::invalid_argument("bad plane rows");
}

std::span<const uint8_t> Plane::bytes() const {
  if (empty()) return {};
  // The span ends at the last row's width, so padding after it need not exist: 3 rows of 6 at
  // stride 8 give 22 bytes.
  return {data_, (height_ - 1) * stride_ + width_};
}

std::vector<uint8_t> Plane::packed() const {
  std::vector<uint8_t> out;
  if (empty()) return out;
  out.resize(width_ * height_);
  uint8_t* dst = out.data();
  for (std::size_t r = 0; r < height_; ++r, dst += width_) {
    auto src = row(r);
    std::copy(src.begin(), src.end(), dst);
  }
  return out;
}

}  // namespace vt::media
