#pragma once
// Pictures for the test streams: planar 8-bit Y'CbCr (BT.709, limited range)
// in 4:2:0 or 4:4:4, made from RGB or generated from a deterministic pattern,
// and their comparison (PSNR).
//
// `still_picture` is a test card; `moving_picture` is a pattern that moves with
// the frame index (a scrolling gradient and a travelling box), so that every
// frame differs from the one before and a decoder that shows a stale or
// misplaced picture is caught. Both are pure functions of their arguments.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vt::fixtures {

enum class Chroma : uint8_t { Yuv420, Yuv444 };

struct Picture {
  int width = 0;
  int height = 0;
  Chroma chroma = Chroma::Yuv420;
  // Rows packed. Chroma planes are chroma_width() x chroma_height().
  std::vector<uint8_t> y;
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;

  int chroma_width() const { return chroma == Chroma::Yuv444 ? width : (width + 1) / 2; }
  int chroma_height() const { return chroma == Chroma::Yuv444 ? height : (height + 1) / 2; }
  friend bool operator==(const Picture&, const Picture&) = default;
};

// A picture of the given size with every sample set: Y 16 (black), Cb and Cr 128.
Picture blank_picture(int width, int height, Chroma chroma);

// Packed 8-bit RGB (3 bytes per pixel, rows of `width * 3` bytes) to BT.709
// limited-range Y'CbCr; 4:2:0 chroma is the mean of each 2x2 block. `rgb`
// shorter than the size implies is a programming error (std::invalid_argument).
Picture picture_from_rgb(std::span<const uint8_t> rgb, int width, int height, Chroma chroma);

// The RGB test card behind `still_picture`: colour bars over the upper half,
// a grey ramp, and a fine black-and-white grid in the lower part.
std::vector<uint8_t> test_card_rgb(int width, int height);

// `picture_from_rgb(test_card_rgb(...))`.
Picture still_picture(int width, int height, Chroma chroma);

// Frame `frame_index` of the moving pattern.
Picture moving_picture(int width, int height, Chroma chroma, uint64_t frame_index);

// `picture` scaled to another size and/or chroma format (libswscale,
// bicubic): a still of any size streamed at the size a test wants. Fails only
// when libswscale refuses the sizes.
std::expected<Picture, std::string> resize_picture(const Picture& picture, int width, int height, Chroma chroma);

// PSNR in decibels between two planes of the same length (+infinity when
// equal; different lengths are a programming error, std::invalid_argument).
double plane_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b);

// PSNR over all three planes together (their squared errors pooled). Pictures
// of different size or chroma format are a programming error.
double picture_psnr(const Picture& a, const Picture& b);

}  // namespace vt::fixtures
