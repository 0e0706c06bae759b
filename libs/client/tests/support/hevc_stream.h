#pragma once
// Real HEVC test streams: encoded by ffmpeg/libx265 at test time into a
// temporary folder, cut into access units, and laid out as the host lays out
// a frame's payload (parameter sets in a NAL list, the other NAL units with a
// 4-byte length before each). Also the host's side of fragmenting: cutting a
// payload into `VideoFragment`s with XOR parity.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vt/proto/media.h"

namespace vt::test {

struct AccessUnit {
  std::vector<proto::Bytes> parameter_sets;  // VPS, SPS, PPS, without start codes
  std::vector<proto::Bytes> nal_units;       // every other NAL unit (no access unit delimiters)
  bool keyframe = false;                     // holds an IRAP picture
};

struct StreamOptions {
  int width = 640;
  int height = 360;
  int frames = 240;
  int fps = 60;
  int keyint = 60;
  int crf = 18;
  std::string chroma = "yuv420p";  // or "yuv444p"
};

// Encodes testsrc2 with libx265 and splits it. Empty on failure (the error is printed).
std::vector<AccessUnit> make_hevc_stream(const StreamOptions& options);

// The same stream, made once per process and kept.
const std::vector<AccessUnit>& shared_stream();

// Splits an Annex-B byte stream into NAL units (start codes and trailing zero bytes removed).
std::vector<proto::Bytes> split_annex_b(const proto::Bytes& stream);

// The frame payload the host sends for one access unit: NAL list, then length-prefixed NAL units.
proto::Bytes single_payload(const AccessUnit& au);
// A layered payload of one to four units (flag byte 1 for keyframe layers, else 0).
proto::Bytes layered_payload(const std::vector<const AccessUnit*>& layers);

// Annex-B form of the access unit as the decoder should receive it: parameter sets, then the rest.
proto::Bytes expected_annex_b(const AccessUnit& au);
// The length-prefixed data part of `single_payload`.
proto::Bytes length_prefixed(const std::vector<proto::Bytes>& nals);

// Facts of one frame as the host stamps them on every fragment.
struct FrameHeader {
  uint32_t frame_id = 0;
  uint64_t timestamp = 0;
  bool keyframe = false;
  bool ack_requested = false;
  bool layered = false;
  std::optional<uint32_t> reference_id;
};

// Cuts a payload into data fragments of at most `fragment_size` bytes (at least one,
// possibly empty), followed by `parity_groups` parity fragments.
std::vector<proto::VideoFragment> fragment_frame(const FrameHeader& header, const proto::Bytes& payload,
                                                 std::size_t fragment_size, uint8_t parity_groups);

}  // namespace vt::test
