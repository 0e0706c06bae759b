/*
 * Cuts one encoded frame's payload into numbered data fragments of a fixed payload size, adds
 * parity fragments over interleaved groups of them, and builds resend sets. cut_access_unit turns
 * an AccessUnit and its stamp into frame facts and the single payload, then hands both to
 * cut_frame. Every fragment of a frame copies its header fields from one base fragment and differs
 * only in index, payload and the parity flag.
 */
#include "vt/stream_fixtures/frame_cutter.h"

#include <algorithm>
#include <limits>

namespace vt::fixtures {

std::vector<proto::VideoFragment> CutFrame::all() const {
  std::vector<proto::VideoFragment> out = data;
  out.insert(out.end(), parity.begin(), parity.end());
  return out;
}

// With no indices, every data and parity fragment is resent. Otherwise only the named data
// fragments are resent, and indices past the end are skipped.
std::vector<proto::VideoFragment> CutFrame::resend(std::span<const uint16_t> indices) const {
  std::vector<proto::VideoFragment> out;
  if (indices.empty()) {
    out = all();
  } else {
    for (uint16_t i : indices) {
      if (i < data.size()) out.push_back(data[i]);
    }
  }
  for (auto& f : out) f.retransmission = true;
  return out;
}

std::expected<CutFrame, std::string> cut_frame(const proto::FrameFacts& facts, std::span<const uint8_t> payload,
                                               const CutOptions& options) {
  const std::size_t size = options.fragment_payload_size;
  if (size == 0) return std::unexpected("fragment payload size 0");
  // An empty payload still yields one empty fragment. For example, 2500 bytes at 1100 per fragment
  // gives (2500+1099)/1100 = 3 fragments, and the last one holds 300 bytes.
  const std::size_t count = payload.empty() ? 1 : (payload.size() + size - 1) / size;
  if (count > std::numeric_limits<uint16_t>::max()) return std::unexpected("frame needs more than 65535 fragments");

  // A nonzero parity_groups wins; otherwise the group count follows from parity_group_size, so 3
  // fragments in groups of 8 give 1 group. The result is then capped at the fragment count and at
  // 255 to fit the uint8 field.
  std::size_t groups = options.parity_groups;
  if (groups == 0 && options.parity_group_size > 0) {
    groups = (count + options.parity_group_size - 1) / options.parity_group_size;
  }
  groups = std::min({groups, count, std::size_t{std::numeric_limits<uint8_t>::max()}});

  proto::VideoFragment base;
  base.frame_id = facts.frame_id;
  base.timestamp = facts.timestamp;
  base.keyframe = facts.keyframe;
  base.ack_requested = facts.ack_requested;
  base.layered = facts.layered;
  // A keyframe never carries a reference id.
  base.reference_id = facts.keyframe ? std::nullopt : facts.reference_id;
  base.count = static_cast<uint16_t>(count);
  base.parity_groups = static_cast<uint8_t>(groups);

  CutFrame cut;
  cut.data.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    proto::VideoFragment f = base;
    f.index = static_cast<uint16_t>(i);
    const std::size_t from = std::min(payload.size(), i * size);
    const std::size_t to = std::min(payload.size(), from + size);
    f.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(from),
                     payload.begin() + static_cast<std::ptrdiff_t>(to));
    cut.data.push_back(std::move(f));
  }
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<std::span<const uint8_t>> members;
    // Group g holds fragments g, g+groups, g+2*groups and so on. With 10 fragments and 3 groups,
    // group 1 holds 1, 4 and 7, and its parity fragment takes index 1.
    for (std::size_t i = g; i < count; i += groups) members.emplace_back(cut.data[i].payload);
    proto::VideoFragment f = base;
    f.parity = true;
    f.index = static_cast<uint16_t>(g);
    f.payload = proto::make_parity_payload(members);
    cut.parity.push_back(std::move(f));
  }
  return cut;
}

std::expected<CutFrame, std::string> cut_access_unit(const AccessUnit& au, const FrameStamp& stamp,
                                                     const CutOptions& options) {
  proto::FrameFacts facts;
  facts.frame_id = stamp.frame_id;
  facts.keyframe = au.keyframe;
  facts.timestamp = stamp.timestamp;
  facts.ack_requested = stamp.ack_requested;
  facts.reference_id = stamp.reference_id;
  facts.layered = false;
  const proto::Bytes payload = au.single_payload();
  return cut_frame(facts, payload, options);
}

}  // namespace vt::fixtures
