#pragma once
// Cutting an HEVC Annex-B byte stream (start codes 00 00 01 or 00 00 00 01
// before each NAL unit) into NAL units or into access units.
#include <cstdint>
#include <span>
#include <vector>

#include "vt/proto/media.h"

namespace vt::fixtures {

// NAL units of an Annex-B byte stream, start codes and trailing zero bytes removed.
std::vector<proto::Bytes> split_annex_b(std::span<const uint8_t> stream);

// nal_unit_type of a NAL unit (-1 when empty).
int hevc_nal_type(std::span<const uint8_t> nal);

// The access units (one picture each, start codes kept) of an Annex-B stream.
std::vector<proto::Bytes> split_access_units(std::span<const uint8_t> stream);

}  // namespace vt::fixtures
