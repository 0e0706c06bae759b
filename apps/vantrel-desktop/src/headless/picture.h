#pragma once
// Picture files and comparison: the PNG coding of vt::png under the
// application's names, and the comparison of a received picture with a
// reference, which is first brought to the received picture's size.
#include <cstdint>

#include "vt/media/picture.h"
#include "vt/png/png.h"

namespace vt::app {

using png::decode_png_rgba;
using png::encode_png_rgba;
using png::load_png_file;
using png::PngLimits;
using png::RgbaPicture;
using png::save_png_file;
using png::SaveTarget;
using media::PictureDifference;

// `expected` resampled bilinearly (centre sampling, 32-bit floats, all four
// channels) to `dw` x `dh`.
RgbaPicture resample_bilinear(const RgbaPicture& expected, uint64_t dw, uint64_t dh);

// Compares the received picture (`actual`) with the reference (`expected`),
// resampling the reference to the actual size when the sizes differ.
PictureDifference compare_pictures(const RgbaPicture& actual, const RgbaPicture& expected);

}  // namespace vt::app
