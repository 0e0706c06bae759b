#pragma once
// What a complete video frame becomes for the session's owner: the payload of
// `SessionEvent::VideoFrame`. `build_video_frame` turns a `MediaPayload` handed
// out by the `Assembler` into the frame's units in Annex-B form (parameter sets
// first) with the picture facts read from its HEVC sequence parameter sets.
// Pure; called on the session thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "vt/base/clock.h"
#include "vt/proto/media.h"

namespace vt::client {

// One decodable unit: a plain frame has one, a layered frame one per layer.
struct VideoUnit {
  proto::Bytes parameter_sets;  // the unit's NAL list in Annex-B form
  proto::Bytes data;            // the unit's length-prefixed NAL units in Annex-B form
  bool flag = false;            // plain frame: its keyframe flag; layered: the layer's flag
  friend bool operator==(const VideoUnit&, const VideoUnit&) = default;
};

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

struct VideoFrame {
  std::optional<double> latency_ms;      // one-way latency, when the owner could compute it
  std::vector<VideoUnit> units;
  std::optional<uint32_t> chroma_format;  // chroma_format_idc of the first sequence parameter set found
  uint64_t timestamp = 0;                 // the host's timestamp of the frame
  // Width of the first unit's sequence parameter set and the sum of every unit's display
  // height; present only when every unit carries a valid sequence parameter set.
  std::optional<PictureSize> size;
  uint32_t frame_id = 0;
  bool keyframe = false;
  bool has_reference = false;
  bool ack_requested = false;
  // Session time of the datagram that completed the frame (or of the tick that
  // released it); 0 = unknown. Set by the connection.
  base::SessionTime received_at{};
};

VideoFrame build_video_frame(const proto::MediaPayload& payload, std::optional<double> latency_ms);

}  // namespace vt::client
