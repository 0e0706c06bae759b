// Access units in the forms the host sends and files hold (no encoder needed).
#include "vt/stream_fixtures/hevc_encoder.h"

namespace vt::fixtures {
namespace {

// Writes v big-endian, most significant byte first: 300 becomes 00 00 01 2C.
void put_u32(proto::Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

// Parameter sets go into nal_list unchanged, while each picture NAL unit goes into data as a
// 4-byte length followed by its bytes.
proto::SinglePayload AccessUnit::body() const {
  proto::SinglePayload b;
  b.nal_list = parameter_sets;
  for (const auto& n : nal_units) {
    put_u32(b.data, static_cast<uint32_t>(n.size()));
    b.data.insert(b.data.end(), n.begin(), n.end());
  }
  return b;
}

proto::Bytes AccessUnit::single_payload() const { return proto::encode_media_body(body()); }

// Parameter sets come first, then the picture's NAL units, each behind a 4-byte start code.
proto::Bytes AccessUnit::annex_b() const {
  proto::Bytes out;
  for (const auto* list : {&parameter_sets, &nal_units}) {
    for (const auto& n : *list) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  return out;
}

}  // namespace vt::fixtures
