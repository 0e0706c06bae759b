#pragma once
// What the viewer reads from an HEVC sequence parameter set (ITU-T H.265,
// 7.3.2.2, up to bit_depth_chroma_minus8): the picture size before and after
// the conformance window, the chroma format, the bit depths and the profile,
// level and tier of the general profile_tier_level.
//
// The frame assembler calls `parse_hevc_sps` on the first sequence parameter
// set of each unit of a frame to report the picture facts with the frame.
// Pure; failure (not an SPS, bits running out, values out of range) is an
// absent result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vt::proto {

struct HevcSpsInfo {
  uint32_t display_width = 0;   // coded width minus the conformance window
  uint32_t display_height = 0;
  uint32_t coded_width = 0;     // pic_width_in_luma_samples
  uint32_t coded_height = 0;    // pic_height_in_luma_samples
  uint32_t chroma_format_idc = 0;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint32_t bit_depth_luma = 0;
  uint32_t bit_depth_chroma = 0;
  uint8_t profile_idc = 0;  // general_profile_idc (1 Main, 2 Main 10, 4 range extensions, ...)
  uint8_t level_idc = 0;    // general_level_idc (30 x the level number)
  bool tier_flag = false;   // general_tier_flag (true = High tier)
  friend bool operator==(const HevcSpsInfo&, const HevcSpsInfo&) = default;
};

// NAL unit type of a sequence parameter set, and the test on the first header
// byte that finds one: (byte & kHevcNalTypeMask) == kHevcSpsHeaderBits.
inline constexpr uint8_t kHevcNalTypeSps = 33;
inline constexpr uint8_t kHevcNalTypeMask = 0x7E;
inline constexpr uint8_t kHevcSpsHeaderBits = kHevcNalTypeSps << 1;  // 0x42

// Reads `nal` (one NAL unit with its two-byte header, no start code) as a
// sequence parameter set. Absent when it is shorter than 3 bytes, is not of
// type 33, or fails anywhere up to the chroma bit depth (ue codes over 32
// bits, chroma_format_idc above 3, a conformance window larger than the
// picture or overflowing 32 bits, bits running out).
std::optional<HevcSpsInfo> parse_hevc_sps(std::span<const uint8_t> nal);

// The RBSP of a NAL unit payload: every 0x03 byte that follows two 0x00 bytes
// is dropped (emulation prevention); the zero count starts again after it.
std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> payload);

// Most-significant-bit-first reader over an RBSP; a failed read returns absent
// and leaves the reader where it was.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // 1 to 8 bits, most significant first (n outside 1..8 is absent).
  std::optional<uint8_t> read_bits(unsigned n);
  std::optional<bool> read_flag();
  // An Exp-Golomb ue(v) code: up to 31 leading zero bits (a 32nd fails), the
  // one bit, then as many bits b; the value is 2^zeros - 1 + b.
  std::optional<uint32_t> read_ue();
  // Skips `n` bits; false (and nothing skipped) when fewer remain.
  bool skip_bits(std::size_t n);

  std::size_t bits_left() const { return bytes_.size() * 8 - pos_; }
  std::size_t bit_position() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;  // in bits
};

}  // namespace vt::proto
