// Video fragments, parity recovery, frame payloads and Annex-B conversion.
#include "vt/proto/media.h"

#include <algorithm>
#include <limits>

namespace vt::proto {

// The flags byte gets one bit per boolean. The has-reference bit is set exactly when reference_id
// holds a value, so the flags announce the optional u32 that follows the timestamp. The header is
// 4+2+2+1+1+8 = 18 bytes, or 22 with a reference. The payload follows with no length prefix and
// runs to the end of the message.
void encode_video_fragment(WireWriter& out, const VideoFragment& f) {
  uint8_t flags = 0;
  if (f.keyframe) flags |= kFragmentKeyframe;
  if (f.parity) flags |= kFragmentParity;
  if (f.retransmission) flags |= kFragmentRetransmission;
  if (f.ack_requested) flags |= kFragmentAckRequested;
  if (f.reference_id) flags |= kFragmentHasReference;
  if (f.layered) flags |= kFragmentLayered;
  out.put_u32(f.frame_id).put_u16(f.index).put_u16(f.count).put_u8(flags).put_u8(f.parity_groups).put_u64(f.timestamp);
  if (f.reference_id) out.put_u32(*f.reference_id);
  out.put_bytes(f.payload);
}

// Works on a copy of the reader and assigns it back only after every check passes, so a rejected
// fragment leaves r where it was. The payload is the rest of the input, so a fragment must be the
// last thing r covers.
std::optional<VideoFragment> decode_video_fragment(WireReader& r) {
  WireReader in = r;  // committed only on success
  auto frame_id = in.read_u32();
  auto index = in.read_u16();
  auto count = in.read_u16();
  auto flags = in.read_u8();
  auto parity_groups = in.read_u8();
  auto timestamp = in.read_u64();
  if (!frame_id || !index || !count || !flags || !parity_groups || !timestamp) return std::nullopt;
  // The index must lie below count, so a count of 0 rejects every fragment.
  if (*index >= *count) return std::nullopt;
  VideoFragment f;
  f.frame_id = *frame_id;
  f.index = *index;
  f.count = *count;
  f.parity_groups = *parity_groups;
  f.timestamp = *timestamp;
  f.keyframe = (*flags & kFragmentKeyframe) != 0;
  f.parity = (*flags & kFragmentParity) != 0;
  f.retransmission = (*flags & kFragmentRetransmission) != 0;
  f.ack_requested = (*flags & kFragmentAckRequested) != 0;
  f.layered = (*flags & kFragmentLayered) != 0;
  // A parity fragment's index counts parity groups, so it must be below parity_groups. For
  // example, parity_groups 2 accepts parity indices 0 and 1 only.
  if (f.parity && f.index >= f.parity_groups) return std::nullopt;
  if (*flags & kFragmentHasReference) {
    if (f.keyframe) return std::nullopt;  // a keyframe never depends on another frame
    auto ref = in.read_u32();
    if (!ref) return std::nullopt;
    f.reference_id = *ref;
  }
  auto rest = in.read_rest();
  f.payload.assign(rest.begin(), rest.end());
  r = in;
  return f;
}

// Reads a u8 count, then that many units, each behind a u16 length. Any short length or body
// rejects the whole list and leaves r untouched. A count of 0 gives an empty list.
std::optional<NalList> read_nal_list(WireReader& r) {
  WireReader in = r;
  auto count = in.read_u8();
  if (!count) return std::nullopt;
  NalList list;
  list.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto len = in.read_u16();
    if (!len) return std::nullopt;
    auto bytes = in.take_bytes(*len);
    if (!bytes) return std::nullopt;
    list.emplace_back(bytes->begin(), bytes->end());
  }
  r = in;
  return list;
}

// Counts above 255 units and units above 65535 bytes are cut to fit their prefixes, so a list
// written here can decode to less than it was given.
void write_nal_list(WireWriter& out, const NalList& list) {
  const std::size_t n = std::min<std::size_t>(list.size(), std::numeric_limits<uint8_t>::max());
  out.put_u8(static_cast<uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = std::min<std::size_t>(list[i].size(), std::numeric_limits<uint16_t>::max());
    out.put_u16(static_cast<uint16_t>(len));
    out.put_bytes(std::span<const uint8_t>(list[i].data(), len));
  }
}

// The frame fields come from the facts and the payload decides the body. An unlayered payload is a
// NAL list with every byte after it taken as data, so trailing bytes never fail it.
std::optional<MediaPayload> parse_media_payload(const FrameFacts& facts, std::span<const uint8_t> payload) {
  MediaPayload out;
  out.frame_id = facts.frame_id;
  out.keyframe = facts.keyframe;
  out.timestamp = facts.timestamp;
  out.ack_requested = facts.ack_requested;
  out.reference_id = facts.reference_id;
  WireReader r(payload);
  if (!facts.layered) {
    auto list = read_nal_list(r);
    if (!list) return std::nullopt;
    auto rest = r.read_rest();
    out.body = SinglePayload{std::move(*list), Bytes(rest.begin(), rest.end())};
    return out;
  }
  // A layered payload holds 1 to kMaxMediaUnits units. Each unit is a flag byte (only bit 0 kept),
  // a NAL list and a data block behind a u32 length.
  auto count = r.read_u8();
  if (!count || *count < 1 || *count > kMaxMediaUnits) return std::nullopt;
  LayeredPayload layered;
  layered.units.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto flag = r.read_u8();
    if (!flag) return std::nullopt;
    auto list = read_nal_list(r);
    if (!list) return std::nullopt;
    auto len = r.read_u32();
    if (!len) return std::nullopt;
    auto data = r.take_bytes(*len);
    if (!data) return std::nullopt;
    layered.units.push_back(MediaUnit{(*flag & 1) != 0, std::move(*list), Bytes(data->begin(), data->end())});
  }
  // Unlike the single form, bytes left after the last unit reject the payload, so a layered
  // payload re-encodes to exactly its input length.
  if (r.remaining() != 0) return std::nullopt;
  out.body = std::move(layered);
  return out;
}

Bytes encode_media_body(const SinglePayload& body) {
  WireWriter out;
  write_nal_list(out, body.nal_list);
  out.put_bytes(body.data);
  return out.take();
}

// Writes the layout that parse_media_payload reads, drops units past kMaxMediaUnits and writes
// each flag as 0 or 1. An empty units list writes count 0, which the parser rejects.
Bytes encode_media_body(const LayeredPayload& body) {
  WireWriter out;
  const std::size_t n = std::min(body.units.size(), kMaxMediaUnits);
  out.put_u8(static_cast<uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const MediaUnit& u = body.units[i];
    out.put_u8(u.flag ? 1 : 0);
    write_nal_list(out, u.nal_list);
    const std::size_t len = std::min<std::size_t>(u.data.size(), std::numeric_limits<uint32_t>::max());
    out.put_u32(static_cast<uint32_t>(len));
    out.put_bytes(std::span<const uint8_t>(u.data.data(), len));
  }
  return out.take();
}

// XORs all payloads together, zero-padded to the longest, behind a two-byte XOR of their lengths
// (high byte first). Example: payloads of 3 and 5 bytes give lengths 3 ^ 5 = 6 and a 2 + 5 =
// 7-byte output.
Bytes make_parity_payload(std::span<const std::span<const uint8_t>> group_payloads) {
  std::size_t longest = 0;
  uint16_t lengths = 0;
  for (auto p : group_payloads) {
    longest = std::max(longest, p.size());
    lengths = static_cast<uint16_t>(lengths ^ static_cast<uint16_t>(p.size()));
  }
  Bytes out(2 + longest, 0);
  out[0] = static_cast<uint8_t>(lengths >> 8);
  out[1] = static_cast<uint8_t>(lengths);
  for (auto p : group_payloads)
    for (std::size_t i = 0; i < p.size(); ++i) out[2 + i] ^= p[i];
  return out;
}

// Undoes make_parity_payload when exactly one group member is missing: XORing the other payloads
// and lengths back out leaves the missing one. Continuing the example, taking out the 3-byte
// payload leaves length 6 ^ 3 = 5, and the first five body bytes are the 5-byte payload.
std::optional<Bytes> recover_missing_fragment(std::span<const uint8_t> parity_payload,
                                              std::span<const std::span<const uint8_t>> other_payloads) {
  if (parity_payload.size() < 2) return std::nullopt;
  uint16_t length = static_cast<uint16_t>((parity_payload[0] << 8) | parity_payload[1]);
  Bytes bytes(parity_payload.begin() + 2, parity_payload.end());
  for (auto d : other_payloads) {
    const std::size_t n = std::min(bytes.size(), d.size());
    for (std::size_t i = 0; i < n; ++i) bytes[i] ^= d[i];
    length = static_cast<uint16_t>(length ^ static_cast<uint16_t>(d.size()));
  }
  // A length longer than the parity body cannot come from a matching group. Otherwise the resize
  // cuts off the zero padding.
  if (length > bytes.size()) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// Writes each parameter set, then each length-prefixed unit of stream, behind the four-byte start
// code. Each four-byte prefix turns into a four-byte start code, so the reserve is exact when
// stream parses completely.
Bytes to_annex_b(std::span<const Bytes> parameter_sets, std::span<const uint8_t> stream) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  Bytes out;
  std::size_t total = stream.size();
  for (const auto& ps : parameter_sets) total += ps.size() + 4;
  out.reserve(total);
  for (const auto& ps : parameter_sets) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), ps.begin(), ps.end());
  }
  WireReader r(stream);
  while (r.remaining() >= 4) {
    // The read cannot fail, because at least four bytes remain. Fewer than four trailing bytes
    // cannot hold a prefix and are dropped by the loop condition.
    const uint32_t n = *r.read_u32();
    auto unit = r.take_bytes(n);
    if (!unit) break;  // cut short: dropped with whatever follows
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit->begin(), unit->end());
  }
  return out;
}

}  // namespace vt::proto
