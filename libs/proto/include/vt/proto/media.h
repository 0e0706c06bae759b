#pragma once
// Video on the Selka wire: fragments, parity and frame payloads.
//
// The host cuts every encoded video frame into `VideoFragment` control
// messages (type 1). A frame's payload is the concatenation of the payloads of
// its data fragments 0 .. count-1; optional XOR parity fragments let the
// viewer rebuild one lost data fragment per parity group.
//
//   fragment header (after the 4-byte envelope, 18 bytes, 22 with a reference id)
//     uint32 frame_id | uint16 index | uint16 count | uint8 flags |
//     uint8 parity_groups | uint64 timestamp | [uint32 reference_id] | payload...
//
//   parity fragment g (index = g): uint16 XOR of the payload lengths of the
//     group's data fragments, then the byte-wise XOR of those payloads, each
//     padded with zeros to the longest. Data fragment i is in group
//     i mod parity_groups.
//
//   frame payload, single:  NAL list (parameter sets), then length-prefixed
//                           NAL units (uint32 length + bytes) to the end
//   frame payload, layered: uint8 unit count (1..4), then per unit:
//                           uint8 flag byte, NAL list, uint32 data length,
//                           data; the last unit ends exactly at the end
//   NAL list:               uint8 count, then count x (uint16 length + bytes)
//
// The frame assembler (vt::client) is the user: it decodes fragments, rebuilds
// a lost one with `recover_missing_fragment`, joins a complete frame and hands
// it to `parse_media_payload`; `to_annex_b` turns the NAL lists and the
// length-prefixed stream into the start-code form the decoder takes. The
// encoders here (fragment, parity, payloads) serve the test host.
//
// Everything here is pure and stateless; failure is reported only as an
// absent result, and no read goes past the end of its input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vt/proto/wire.h"

namespace vt::proto {

// Bytes of a fragment header including the envelope, without / with the
// reference id. Receive-rate counters count every fragment as its payload plus
// `kVideoFragmentHeaderSize`.
inline constexpr std::size_t kVideoFragmentHeaderSize = 22;
inline constexpr std::size_t kVideoFragmentHeaderSizeWithReference = 26;

// A layered payload carries one to four units (the count is one byte on the
// wire; more layers than this are not part of the format).
inline constexpr std::size_t kMaxMediaUnits = 4;

// Flag bits of the fragment header. Bits 6 and 7 are written 0 and ignored.
inline constexpr uint8_t kFragmentKeyframe = 0x01;
inline constexpr uint8_t kFragmentParity = 0x02;
inline constexpr uint8_t kFragmentRetransmission = 0x04;
inline constexpr uint8_t kFragmentAckRequested = 0x08;
inline constexpr uint8_t kFragmentHasReference = 0x10;
inline constexpr uint8_t kFragmentLayered = 0x20;

// One `VideoFragment` message (type 1), to the viewer.
struct VideoFragment {
  Bytes payload;                        // this fragment's share of the frame, possibly empty
  std::optional<uint32_t> reference_id;  // the frame this one depends on (flag bit 4); never with `keyframe`
  uint64_t timestamp = 0;               // the frame's time on the host clock, ns
  uint32_t frame_id = 0;
  uint16_t index = 0;  // data fragment: position in the frame; parity fragment: its group
  uint16_t count = 0;  // number of data fragments of the frame (> index)
  bool keyframe = false;
  bool parity = false;          // a parity fragment (index < parity_groups)
  bool retransmission = false;  // sent again on request
  bool ack_requested = false;   // answer with `FrameAck` once the frame is presented
  bool layered = false;         // the frame payload is layered
  uint8_t parity_groups = 0;    // 0 = no parity
  friend bool operator==(const VideoFragment&, const VideoFragment&) = default;
};

// Appends the header fields and payload of `f` (everything after the
// envelope; `encode_message` writes the envelope). Flag bit 4 is set exactly
// when `reference_id` is present. Never fails.
void encode_video_fragment(WireWriter& out, const VideoFragment& f);

// Reads a fragment from `r`, placed just after the envelope. Absent when the
// 18 header bytes are not all there, when index >= count (so count 0 is always
// refused), when a parity fragment's index >= parity_groups, when a keyframe
// claims a reference id, or when the flagged reference id is cut short. The
// payload is every remaining byte.
std::optional<VideoFragment> decode_video_fragment(WireReader& r);

// A NAL list: parameter-set NAL units, each without start code.
using NalList = std::vector<Bytes>;

// Reads a NAL list (uint8 count, then count x (uint16 length + bytes)).
// Absent when the count byte or any entry is cut short; a count of 0 is an
// empty list.
std::optional<NalList> read_nal_list(WireReader& r);

// Appends a NAL list: at most 255 units, each cut to 65535 bytes (the widths
// of the count and length fields). Never fails.
void write_nal_list(WireWriter& out, const NalList& list);

// The body of a plain (not layered) frame.
struct SinglePayload {
  NalList nal_list;  // parameter sets
  Bytes data;        // NAL units, each preceded by a uint32 big-endian length
  friend bool operator==(const SinglePayload&, const SinglePayload&) = default;
};

// One layer of a layered frame.
struct MediaUnit {
  bool flag = false;  // lowest bit of the unit's flag byte
  NalList nal_list;
  Bytes data;  // as `SinglePayload::data`
  friend bool operator==(const MediaUnit&, const MediaUnit&) = default;
};

struct LayeredPayload {
  std::vector<MediaUnit> units;  // one to four
  friend bool operator==(const LayeredPayload&, const LayeredPayload&) = default;
};

// The frame facts that the assembler takes from a frame's fragment header.
struct FrameFacts {
  uint32_t frame_id = 0;
  bool keyframe = false;
  uint64_t timestamp = 0;
  bool ack_requested = false;
  std::optional<uint32_t> reference_id;
  bool layered = false;
  friend bool operator==(const FrameFacts&, const FrameFacts&) = default;
};

// The parsed payload of one complete video frame.
struct MediaPayload {
  uint32_t frame_id = 0;
  bool keyframe = false;
  uint64_t timestamp = 0;
  bool ack_requested = false;
  std::optional<uint32_t> reference_id;
  std::variant<SinglePayload, LayeredPayload> body;

  bool layered() const { return std::holds_alternative<LayeredPayload>(body); }
  friend bool operator==(const MediaPayload&, const MediaPayload&) = default;
};

// Parses a frame's joined payload. Single: a NAL list, then `data` = every byte
// after it. Layered: a unit count of 1..4, then every unit complete, and not a
// byte left over. Absent otherwise.
std::optional<MediaPayload> parse_media_payload(const FrameFacts& facts, std::span<const uint8_t> payload);

// The wire form of a frame body (the inverse of `parse_media_payload`). Lists
// longer than their count fields are cut (at most 4 units, 255 NAL units).
// Never fails.
Bytes encode_media_body(const SinglePayload& body);
Bytes encode_media_body(const LayeredPayload& body);

// The payload of a parity fragment over the payloads of one group's data
// fragments: the XOR of their lengths (mod 65536) as uint16, then their
// byte-wise XOR, each padded with zeros to the longest. Never fails.
Bytes make_parity_payload(std::span<const std::span<const uint8_t>> group_payloads);

// Rebuilds the one missing data fragment of a parity group from the group's
// parity payload and the payloads of its other data fragments (any order).
// Absent when the parity payload is shorter than 2 bytes or the recovered
// length exceeds what the parity payload carries.
std::optional<Bytes> recover_missing_fragment(std::span<const uint8_t> parity_payload,
                                              std::span<const std::span<const uint8_t>> other_payloads);

// One Annex-B byte string: 00 00 00 01 before each parameter set, then each
// complete unit of the length-prefixed `stream` with its own start code. A
// unit cut short at the end of the stream (and anything after it) is dropped
// without notice; a unit of length 0 gives a bare start code.
Bytes to_annex_b(std::span<const Bytes> parameter_sets, std::span<const uint8_t> stream);

}  // namespace vt::proto
