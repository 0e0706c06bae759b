#pragma once
// Pictures of the media pipeline: the newest picture to show (`DisplayFrame`),
// its conversion to RGBA on the CPU with the same BT.709 arithmetic as the
// video shader, and the comparison of two RGBA pictures (mean error, largest
// error, PSNR). Pure functions, callable from any thread.
//
// The planes of a `DisplayFrame` are usually the decoder's own picture
// buffers: rows are `stride()` bytes apart (a renderer uploads them with the
// row length set to the stride).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vt/media/decoder.h"
#include "vt/media/plane.h"

namespace vt::media {

// The newest picture to show. Made by the decode thread and never changed
// afterwards; shared by reference count.
struct DisplayFrame {
  Plane y;
  Plane cb;
  Plane cr;
  uint64_t width = 0;
  uint64_t height = 0;
  bool chroma444 = false;
  bool full_range = false;
  uint64_t generation = 0;
  uint32_t frame_id = 0;
  HwBackend backend = HwBackend::Software;
};

// The planes and facts a conversion needs. Chroma planes are width x height
// (4:4:4) or ((width + 1) / 2) x ((height + 1) / 2) (4:2:0). Each span runs
// from the plane's first sample to its last; rows are the plane's stride
// apart (0: packed, the stride is the plane's width).
struct YuvPicture {
  std::span<const uint8_t> y;
  std::span<const uint8_t> cb;
  std::span<const uint8_t> cr;
  uint64_t width = 0;
  uint64_t height = 0;
  bool chroma444 = false;
  bool full_range = false;
  std::size_t y_stride = 0;
  std::size_t cb_stride = 0;
  std::size_t cr_stride = 0;
};

YuvPicture yuv_view(const DisplayFrame& frame);
YuvPicture yuv_view(const Planes& planes);

// BT.709 Y'CbCr (limited or full range; 4:2:0 chroma interpolated
// bilinearly) to RGBA8, width x height x 4 bytes, alpha 255. Planes smaller
// than the facts imply (or strides below the plane widths) are a programming
// error (std::invalid_argument). Single precision throughout, row by row, 8
// pixels at a time where the processor has vector registers; the result is
// the same on every path.
std::vector<uint8_t> yuv_to_rgba(const YuvPicture& picture);
std::vector<uint8_t> yuv_to_rgba(const DisplayFrame& frame);

// The same into `out`, which must hold width x height x 4 bytes
// (std::invalid_argument otherwise).
void yuv_to_rgba(const YuvPicture& picture, std::span<uint8_t> out);

struct PictureDifference {
  double mean = 0;  // mean absolute difference per colour sample, 0..255
  double psnr = 0;  // decibels; +infinity for identical pictures
  uint8_t max = 0;  // largest absolute difference of a colour sample
};

// Compares R, G and B (alpha ignored) of two RGBA pictures of the same byte
// length; different lengths are a programming error (std::invalid_argument
// "dimensioni diverse").
PictureDifference compare_rgba_images(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vt::media
