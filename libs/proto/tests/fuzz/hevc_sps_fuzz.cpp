// The HEVC sequence parameter set reader over arbitrary NAL units.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/proto/hevc_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto info = vt::proto::parse_hevc_sps(std::span<const uint8_t>(data, size))) {
    if (info->display_width > info->coded_width || info->display_height > info->coded_height) std::abort();
    if (info->chroma_format_idc > 3 || info->bit_depth_luma < 8 || info->bit_depth_chroma < 8) std::abort();
  }
  return 0;
}
