/*
 * Turns one media payload into a VideoFrame. The frame metadata is copied, and each unit's NAL
 * list and data are converted into separate Annex B byte buffers. The first sequence parameter set
 * of each unit supplies the chroma format and the picture size. A single payload gives one unit
 * flagged by the keyframe bit, and a layered payload gives one unit per layer with its own flag.
 */
#include "vt/client/video_frame.h"

#include <limits>

#include "vt/proto/hevc_sps.h"

namespace vt::client {
namespace {

// The first sequence parameter set of a unit's NAL list, read; later units of the list are not examined.
std::optional<proto::HevcSpsInfo> scan_for_sps(const proto::NalList& list) {
  // Empty NALs are skipped. The first NAL whose masked header matches ends the search, and its
  // parse result is returned even when parsing fails.
  for (const auto& nal : list) {
    if (!nal.empty() && (nal[0] & proto::kHevcNalTypeMask) == proto::kHevcSpsHeaderBits) {
      return proto::parse_hevc_sps(nal);
    }
  }
  return std::nullopt;
}

VideoUnit make_unit(const proto::NalList& list, const proto::Bytes& data, bool flag) {
  // The NAL list and the raw data each become their own Annex B buffer within the unit.
  return VideoUnit{proto::to_annex_b(list, {}), proto::to_annex_b({}, data), flag};
}

}  // namespace

VideoFrame build_video_frame(const proto::MediaPayload& payload, std::optional<double> latency_ms) {
  VideoFrame frame;
  frame.latency_ms = latency_ms;
  frame.timestamp = payload.timestamp;
  frame.frame_id = payload.frame_id;
  frame.keyframe = payload.keyframe;
  frame.has_reference = payload.reference_id.has_value();
  frame.ack_requested = payload.ack_requested;

  std::vector<std::optional<proto::HevcSpsInfo>> sps;
  if (const auto* single = std::get_if<proto::SinglePayload>(&payload.body)) {
    frame.units.push_back(make_unit(single->nal_list, single->data, payload.keyframe));
    sps.push_back(scan_for_sps(single->nal_list));
  } else {
    for (const auto& unit : std::get<proto::LayeredPayload>(payload.body).units) {
      frame.units.push_back(make_unit(unit.nal_list, unit.data, unit.flag));
      sps.push_back(scan_for_sps(unit.nal_list));
    }
  }

  const proto::HevcSpsInfo* first = nullptr;
  // all starts false when there are no units, so an empty payload gets no size.
  bool all = !sps.empty();
  uint64_t height = 0;
  // The width comes from the first SPS and the heights add up. Two units of 1920x1080 give
  // 1920x2160. If any unit lacks an SPS, the size is left unset, but the chroma format may still
  // be set.
  for (const auto& s : sps) {
    if (!s) {
      all = false;
      continue;
    }
    if (!first) first = &*s;
    height += s->display_height;
  }
  if (first) frame.chroma_format = first->chroma_format_idc;
  // Heights that do not add up within 32 bits describe no picture: no size then.
  if (first && all && height <= std::numeric_limits<uint32_t>::max()) {
    frame.size = PictureSize{first->display_width, static_cast<uint32_t>(height)};
  }
  return frame;
}

}  // namespace vt::client
