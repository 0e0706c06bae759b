/*
 * Converts a Picture to another size and chroma format with libswscale, using bicubic filtering
 * and accurate rounding. Planes are read from the source and written into a blank picture of the
 * target size, with each row stride equal to its plane width. Sizes that libswscale refuses, and
 * incomplete conversions, come back as error strings.
 */
#include <memory>

#include "vt/stream_fixtures/picture.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace vt::fixtures {

std::expected<Picture, std::string> resize_picture(const Picture& picture, int width, int height, Chroma chroma) {
  if (width <= 0 || height <= 0) return std::unexpected("picture size must be positive");
  auto format = [](Chroma c) { return c == Chroma::Yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P; };
  struct ContextFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
  };
  std::unique_ptr<SwsContext, ContextFree> ctx(sws_getContext(picture.width, picture.height, format(picture.chroma),
                                                              width, height, format(chroma),
                                                              SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
                                                              nullptr));
  // A null context means libswscale would not handle these sizes or formats. ContextFree frees the
  // context on every return path.
  if (!ctx) return std::unexpected("libswscale refused the sizes");
  Picture out = blank_picture(width, height, chroma);
  const uint8_t* src[4] = {picture.y.data(), picture.cb.data(), picture.cr.data(), nullptr};
  const int src_stride[4] = {picture.width, picture.chroma_width(), picture.chroma_width(), 0};
  uint8_t* dst[4] = {out.y.data(), out.cb.data(), out.cr.data(), nullptr};
  const int dst_stride[4] = {out.width, out.chroma_width(), out.chroma_width(), 0};
  // sws_scale returns the number of output rows written, and anything short of the full height is
  // reported as a failure.
  if (sws_scale(ctx.get(), src, src_stride, 0, picture.height, dst, dst_stride) != height) {
    return std::unexpected("libswscale failed");
  }
  return out;
}

}  // namespace vt::fixtures
