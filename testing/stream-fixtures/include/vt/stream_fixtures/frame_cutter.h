#pragma once
// The host's side of video transport: one frame payload cut into
// `VideoFragment` messages with XOR parity, the way a test host sends it.
//
// Data fragments carry at most `fragment_payload_size` bytes each (a frame
// always has at least one, possibly empty). With parity, data fragment i is in
// group i mod parity_groups and each group gets one parity fragment made by
// `proto::make_parity_payload`. Every fragment carries the frame facts
// (frame id, keyframe, host timestamp, acknowledgement request, reference id,
// layered flag). Encode a fragment for the wire with `proto::encode_message`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vt/proto/media.h"
#include "vt/stream_fixtures/hevc_encoder.h"

namespace vt::fixtures {

struct CutOptions {
  std::size_t fragment_payload_size = 1200;  // frame bytes per data fragment; must be > 0
  // Parity: data fragments per group (groups = ceil(count / size), at most
  // 255, so very large frames get larger groups). 0 = no parity, unless
  // `parity_groups` names the number of groups directly.
  std::size_t parity_group_size = 0;
  uint8_t parity_groups = 0;  // when not 0: exactly this many groups (at most the data fragment count)
};

// What every fragment of a frame carries apart from its share of the payload.
struct FrameStamp {
  uint32_t frame_id = 0;
  uint64_t timestamp = 0;  // host clock, ns
  bool ack_requested = false;
  std::optional<uint32_t> reference_id;  // dropped on keyframes: the wire forbids a keyframe with a reference
};

struct CutFrame {
  std::vector<proto::VideoFragment> data;    // index 0 .. count-1
  std::vector<proto::VideoFragment> parity;  // index = group, 0 .. parity_groups-1

  // Data fragments, then parity fragments: the usual sending order.
  std::vector<proto::VideoFragment> all() const;
  // Copies of the named data fragments (all data and parity fragments when
  // `indices` is empty, as a request for the whole frame), marked as
  // retransmissions. Indices out of range are skipped.
  std::vector<proto::VideoFragment> resend(std::span<const uint16_t> indices) const;
};

// Cuts a frame payload. Fails when the options are unusable (fragment size 0)
// or the frame needs more than 65535 data fragments.
std::expected<CutFrame, std::string> cut_frame(const proto::FrameFacts& facts, std::span<const uint8_t> payload,
                                               const CutOptions& options);

// Cuts the single payload of an access unit; the keyframe flag comes from the access unit.
std::expected<CutFrame, std::string> cut_access_unit(const AccessUnit& au, const FrameStamp& stamp,
                                                     const CutOptions& options);

}  // namespace vt::fixtures
