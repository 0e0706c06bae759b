// HEVC sequence parameter set reader (H.265 7.3.2.2 up to the chroma bit depth).
#include "vt/proto/hevc_sps.h"

#include <limits>

namespace vt::proto {

// Drops each 0x03 that follows two or more zero bytes and restarts the zero count. For example, 00
// 00 03 01 becomes 00 00 01. Every other byte is copied unchanged.
std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (uint8_t b : payload) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Reads n bits (1 to 8), most significant first, with pos_ counting bits. The length check comes
// before any read, so a failed read leaves pos_ unchanged. On byte 0xA0, three bits give 101 = 5.
std::optional<uint8_t> BitReader::read_bits(unsigned n) {
  if (n < 1 || n > 8 || bits_left() < n) return std::nullopt;
  unsigned v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
  return static_cast<uint8_t>(v);
}

std::optional<bool> BitReader::read_flag() {
  auto b = read_bits(1);
  if (!b) return std::nullopt;
  return *b != 0;
}

// All or nothing: pos_ moves only when at least n bits are left.
bool BitReader::skip_bits(std::size_t n) {
  if (bits_left() < n) return false;
  pos_ += n;
  return true;
}

// Unsigned Exp-Golomb: counts the zeros before the first 1, reads that many suffix bits and
// returns 2^zeros - 1 + suffix. For example, bits 00101 give 3 + 1 = 4. Any failure restores pos_
// to where the code started.
std::optional<uint32_t> BitReader::read_ue() {
  const std::size_t start = pos_;
  unsigned zeros = 0;
  for (;;) {
    auto bit = read_bits(1);
    if (!bit) {
      pos_ = start;
      return std::nullopt;
    }
    if (*bit) break;
    // More than 31 leading zeros would give a value beyond 32 bits, so such a code is rejected.
    if (++zeros > 31) {
      pos_ = start;
      return std::nullopt;
    }
  }
  uint64_t suffix = 0;
  for (unsigned i = 0; i < zeros; ++i) {
    auto bit = read_bits(1);
    if (!bit) {
      pos_ = start;
      return std::nullopt;
    }
    suffix = (suffix << 1) | *bit;
  }
  return static_cast<uint32_t>(((uint64_t{1} << zeros) - 1) + suffix);  // at most 2^32 - 2
}

namespace {

// Largest bit_depth_*_minus8 that still gives a 32-bit depth.
constexpr uint32_t kMaxBitDepthMinus8 = 0xFFFFFFF7;

// SubWidthC (or SubHeightC) x (a + b), when it and the sum fit in 32 bits.
std::optional<uint32_t> crop_amount(uint32_t sub, uint32_t a, uint32_t b) {
  // The sum and the product are each checked in 64 bits, so neither can wrap before the
  // comparison.
  const uint64_t sum = uint64_t{a} + b;
  if (sum > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const uint64_t product = sum * sub;
  if (product > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(product);
}

}  // namespace

std::optional<HevcSpsInfo> parse_hevc_sps(std::span<const uint8_t> nal) {
  // Checks the NAL type in the first header byte. It then skips the two-byte NAL header before
  // removing emulation prevention bytes.
  if (nal.size() < 3 || (nal[0] & kHevcNalTypeMask) != kHevcSpsHeaderBits) return std::nullopt;
  const std::vector<uint8_t> rbsp = remove_emulation_prevention(nal.subspan(2));
  BitReader br(rbsp);
  HevcSpsInfo info;

  // sps_video_parameter_set_id (4), sps_max_sub_layers_minus1 (3), temporal_id_nesting (1)
  if (!br.skip_bits(4)) return std::nullopt;
  auto max_sub_layers_minus1 = br.read_bits(3);
  if (!max_sub_layers_minus1 || !br.skip_bits(1)) return std::nullopt;
  // general_profile_space (2), general_tier_flag (1), general_profile_idc (5)
  if (!br.skip_bits(2)) return std::nullopt;
  auto tier = br.read_flag();
  auto profile = br.read_bits(5);
  if (!tier || !profile) return std::nullopt;
  // 32 compatibility flags and 48 bits of constraint flags, then the level at bit 96.
  if (!br.skip_bits(32 + 48)) return std::nullopt;
  auto level = br.read_bits(8);
  if (!level) return std::nullopt;
  info.tier_flag = *tier;
  info.profile_idc = *profile;
  info.level_idc = *level;

  // m is three bits, so it is at most 7, and the eight-entry arrays hold every flag. Two flags per
  // sub-layer plus 2*(8-m) reserved bits always fill 16 bits; with m = 3 that is 6 + 10.
  const unsigned m = *max_sub_layers_minus1;
  if (m > 0) {
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (unsigned i = 0; i < m; ++i) {
      auto p = br.read_flag();
      auto l = br.read_flag();
      if (!p || !l) return std::nullopt;
      profile_present[i] = *p;
      level_present[i] = *l;
    }
    if (!br.skip_bits(2 * (8 - m))) return std::nullopt;  // reserved_zero_2bits
    for (unsigned i = 0; i < m; ++i) {
      // Sub-layer profile data is 88 bits and sub-layer level data is 8 bits. Each is skipped only
      // when its flag marked it present.
      if (profile_present[i] && !br.skip_bits(88)) return std::nullopt;
      if (level_present[i] && !br.skip_bits(8)) return std::nullopt;
    }
  }

  if (!br.read_ue()) return std::nullopt;  // sps_seq_parameter_set_id
  auto chroma = br.read_ue();
  if (!chroma || *chroma > 3) return std::nullopt;
  bool separate_colour_plane = false;
  // separate_colour_plane_flag is present only for chroma_format_idc 3 (4:4:4).
  if (*chroma == 3) {
    auto f = br.read_flag();
    if (!f) return std::nullopt;
    separate_colour_plane = *f;
  }
  auto width = br.read_ue();
  auto height = br.read_ue();
  auto window = br.read_flag();
  if (!width || !height || !window) return std::nullopt;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (*window) {
    auto l = br.read_ue();
    auto r = br.read_ue();
    auto t = br.read_ue();
    auto b = br.read_ue();
    if (!l || !r || !t || !b) return std::nullopt;
    left = *l, right = *r, top = *t, bottom = *b;
  }
  auto depth_luma = br.read_ue();
  if (!depth_luma || *depth_luma > kMaxBitDepthMinus8) return std::nullopt;
  auto depth_chroma = br.read_ue();
  if (!depth_chroma || *depth_chroma > kMaxBitDepthMinus8) return std::nullopt;

  // Crop offsets count chroma samples. SubWidthC is 2 for 4:2:0 and 4:2:2, SubHeightC is 2 only
  // for 4:2:0, and both are 1 with separate colour planes. For 4:2:0 at 1920x1088 with a bottom
  // offset of 4, crop_y is 2 x 4 = 8, giving a display height of 1080.
  const uint32_t sub_width = ((*chroma == 1 || *chroma == 2) && !separate_colour_plane) ? 2 : 1;
  const uint32_t sub_height = (*chroma == 1 && !separate_colour_plane) ? 2 : 1;
  auto crop_x = crop_amount(sub_width, left, right);
  auto crop_y = crop_amount(sub_height, top, bottom);
  // Rejecting crops larger than the coded size keeps the subtractions below from wrapping.
  if (!crop_x || !crop_y || *crop_x > *width || *crop_y > *height) return std::nullopt;

  info.coded_width = *width;
  info.coded_height = *height;
  info.display_width = *width - *crop_x;
  info.display_height = *height - *crop_y;
  info.chroma_format_idc = *chroma;
  // The kMaxBitDepthMinus8 checks above keep these sums within 32 bits.
  info.bit_depth_luma = *depth_luma + 8;
  info.bit_depth_chroma = *depth_chroma + 8;
  return info;
}

}  // namespace vt::proto
