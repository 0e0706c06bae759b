#pragma once
// The RGBA pixels of a stream fixture's picture, as the renderer would show them.
#include <cstdint>
#include <vector>

#include "vt/stream_fixtures/picture.h"
#include "vt/media/picture.h"

namespace vt::client::testing {

inline std::vector<uint8_t> rgba_of(const fixtures::Picture& p) {
  media::YuvPicture v{p.y, p.cb, p.cr, static_cast<uint64_t>(p.width), static_cast<uint64_t>(p.height),
                      p.chroma == fixtures::Chroma::Yuv444, false};
  return media::yuv_to_rgba(v);
}

}  // namespace vt::client::testing
