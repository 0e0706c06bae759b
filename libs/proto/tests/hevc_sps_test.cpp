// HEVC sequence parameter set reader over hand-built parameter sets.
#include "vt/proto/hevc_sps.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::proto {
namespace {

// Builds HEVC sequence parameter sets bit by bit and checks what parse_hevc_sps and BitReader make
// of them. BitWriter packs bits most significant first and writes Exp-Golomb codes. make_sps uses
// it to lay out an SpsFields record up to the chroma bit depth, escapes the result with escape and
// puts a two-byte NAL header in front. The tests vary sub-layer counts, chroma formats,
// conformance windows and values near 32-bit limits, and check that truncated or out-of-range sets
// are rejected.
class BitWriter {
 public:
  // Writes the low n bits of v, highest first; an n of 0 writes nothing.
  void bits(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void bit(bool b) {
    // A fresh zero byte is added each time the bit count reaches a byte boundary, so the last byte
    // ends padded with zeros.
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  void ue(uint64_t v) {
    // Exp-Golomb coding: len is floor(log2(v + 1)), written as len zeros followed by v + 1 in len
    // + 1 bits. For v = 3, x = 4 and len = 2, which gives 00100; v = 0 gives a single 1.
    const uint64_t x = v + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  std::size_t n_ = 0;
};

// Inserts emulation prevention bytes as an encoder does.
std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // After two zero bytes, any byte from 0 to 3 gets a 03 in front of it and the zero count
    // restarts, so 00 00 00 00 becomes 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Field values for make_sps. The defaults give a 64 x 48, 8-bit 4:2:0 picture with profile 1,
// level 93, no sub-layers and no conformance window.
struct SpsFields {
  unsigned max_sub_layers_minus1 = 0;
  std::vector<std::pair<bool, bool>> sub_layer_present;  // (profile, level) per sub-layer
  bool tier = false;
  unsigned profile = 1;
  uint32_t compat = 0x60000000;
  unsigned level = 93;
  uint64_t chroma = 1;
  bool separate_planes = false;
  uint64_t width = 64, height = 48;
  bool window = false;
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  uint64_t depth_luma_minus8 = 0, depth_chroma_minus8 = 0;
};

std::vector<uint8_t> make_sps(const SpsFields& f) {
  BitWriter w;
  // The first three writes are the 4-bit video parameter set id, the 3-bit sub-layer count minus
  // one and a temporal id nesting flag of 1.
  w.bits(0, 4);
  w.bits(f.max_sub_layers_minus1, 3);
  w.bits(1, 1);
  // Profile, tier and level: a 2-bit profile space of 0, the tier flag, the 5-bit profile, 32
  // compatibility flags, 48 constraint bits left zero, then the 8-bit level.
  w.bits(0, 2);
  w.bit(f.tier);
  w.bits(f.profile, 5);
  w.bits(f.compat, 32);
  w.bits(0, 48);
  w.bits(f.level, 8);
  const unsigned m = f.max_sub_layers_minus1;
  // One profile presence flag and one level presence flag for each sub-layer below the highest.
  for (unsigned i = 0; i < m; ++i) {
    auto [p, l] = i < f.sub_layer_present.size() ? f.sub_layer_present[i] : std::pair{false, false};
    w.bit(p);
    w.bit(l);
  }
  // The flag pairs are padded out to eight with 2 zero bits each, so m = 3 adds 10 bits; with m =
  // 0 neither the flags nor the padding exist.
  if (m > 0) w.bits(0, 2 * (8 - m));
  // After all the flags, each present sub-layer profile takes 88 bits and each present level 8
  // bits, in sub-layer order.
  for (unsigned i = 0; i < m; ++i) {
    auto [p, l] = i < f.sub_layer_present.size() ? f.sub_layer_present[i] : std::pair{false, false};
    if (p) {
      w.bits(0x5A5A5A5A5A, 40);  // 88 bits of sub-layer profile, non-zero so a skip error shows
      w.bits(0xA5A5A5A5A5A5, 48);
    }
    if (l) w.bits(0xFF, 8);
  }
  // The parameter set id is 0. The separate colour plane flag follows chroma_format_idc only when
  // that is 3.
  w.ue(0);
  w.ue(f.chroma);
  if (f.chroma == 3) w.bit(f.separate_planes);
  w.ue(f.width);
  w.ue(f.height);
  w.bit(f.window);
  if (f.window) {
    w.ue(f.left);
    w.ue(f.right);
    w.ue(f.top);
    w.ue(f.bottom);
  }
  w.ue(f.depth_luma_minus8);
  w.ue(f.depth_chroma_minus8);
  // 0x42 0x01 is the HEVC NAL header for type 33, the sequence parameter set, with temporal id
  // plus one equal to 1. The set ends right after the chroma depth, with no trailing bits.
  std::vector<uint8_t> nal{0x42, 0x01};
  auto body = escape(w.bytes());
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

TEST(HevcSps, HdPictureWithBottomWindow) {
  SpsFields f;
  f.width = 1920;
  f.height = 1088;
  f.window = true;
  // With 4:2:0 the vertical offset counts in pairs of rows: 1088 - 2 x 4 = 1080.
  f.bottom = 4;
  f.level = 123;
  auto info = parse_hevc_sps(make_sps(f));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (HevcSpsInfo{.display_width = 1920, .display_height = 1080, .coded_width = 1920,
                                .coded_height = 1088, .chroma_format_idc = 1, .bit_depth_luma = 8,
                                .bit_depth_chroma = 8, .profile_idc = 1, .level_idc = 123, .tier_flag = false}));
}

TEST(HevcSps, EmulationPreventionInsideProfileBytes) {
  SpsFields f;
  f.compat = 0;  // ten zero bytes before the level: the writer must escape them
  f.level = 1;
  f.tier = true;
  f.profile = 4;
  // Profile space 0, tier 1 and profile 4 make the second body byte 0x24. It is followed by the
  // zero flag bytes that force the escapes.
  const auto nal = make_sps(f);
  ASSERT_GE(nal.size(), 8u);
  EXPECT_EQ(nal[6], 0x03);  // after bytes 0 0 of the compatibility flags
  auto info = parse_hevc_sps(nal);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->level_idc, 1);
  EXPECT_EQ(info->profile_idc, 4);
  EXPECT_TRUE(info->tier_flag);
}

TEST(HevcSps, SubLayersAndChromaFormats) {
  struct Case {
    unsigned m;
    std::vector<std::pair<bool, bool>> present;
    uint64_t chroma;
    bool separate;
    uint32_t display_w, display_h;  // for 100 x 80 with offsets 1, 2, 3, 4
  };
  // Offsets are doubled horizontally for chroma 1 and 2 and vertically for chroma 1 only. So 4:2:0
  // gives 100 - 2 x (1 + 2) = 94 by 80 - 2 x (3 + 4) = 66; 4:2:2 keeps 94 but gives 80 - 7 = 73;
  // and chroma 0, chroma 3, and chroma 3 with separate planes all give 97 x 73.
  const Case cases[] = {
      {0, {}, 1, false, 100 - 2 * 3, 80 - 2 * 7},
      {1, {{false, false}}, 1, false, 94, 66},
      {3, {{true, false}, {false, true}, {true, true}}, 2, false, 94, 80 - 7},
      {7, {{true, true}, {true, true}, {true, true}, {true, true}, {true, true}, {true, true}, {true, true}},
       3, false, 97, 73},
      {2, {{false, true}, {true, false}}, 3, true, 97, 73},
      {6, {}, 0, false, 97, 73},
  };
  for (const auto& c : cases) {
    SpsFields f;
    f.max_sub_layers_minus1 = c.m;
    // Sub-layers without an entry in present are written with both flags false, as in the m = 6
    // case.
    f.sub_layer_present = c.present;
    f.chroma = c.chroma;
    f.separate_planes = c.separate;
    f.width = 100;
    f.height = 80;
    f.window = true;
    f.left = 1, f.right = 2, f.top = 3, f.bottom = 4;
    // The depths come out as 2 + 8 = 10 and 4 + 8 = 12. These fields come last, so a reader that
    // loses its place in the sub-layer or window fields shows up here as wrong depths.
    f.depth_luma_minus8 = 2;
    f.depth_chroma_minus8 = 4;
    auto info = parse_hevc_sps(make_sps(f));
    ASSERT_TRUE(info) << "m=" << c.m;
    EXPECT_EQ(info->display_width, c.display_w) << "m=" << c.m;
    EXPECT_EQ(info->display_height, c.display_h) << "m=" << c.m;
    EXPECT_EQ(info->chroma_format_idc, c.chroma);
    EXPECT_EQ(info->bit_depth_luma, 10u);
    EXPECT_EQ(info->bit_depth_chroma, 12u);
    EXPECT_EQ(info->level_idc, 93);
  }
}

TEST(HevcSps, Rejections) {
  // Builds a parameter set from the defaults with only the one change applied.
  auto with = [](auto change) {
    SpsFields f;
    change(f);
    return make_sps(f);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> nal;
  };
  std::vector<Case> cases = {
      {"video parameter set header", [] {
         auto n = make_sps({});
         // 0x40 is NAL type 32, the video parameter set, so the header alone must make the reader
         // refuse it.
         n[0] = 0x40;
         return n;
       }()},
      {"two bytes", {0x42, 0x01}},
      {"chroma 4", with([](SpsFields& f) { f.chroma = 4; })},
      {"crop wider than picture", with([](SpsFields& f) {
         f.window = true;
         f.left = 20, f.right = 13;  // 2 x 33 > 64
       })},
      {"crop sum overflows", with([](SpsFields& f) {
         f.window = true;
         // Each offset is valid alone, but 0xFFFFFFFE + 0xFFFFFFFE goes past 32 bits.
         f.top = 0xFFFFFFFE, f.bottom = 0xFFFFFFFE;
       })},
      {"crop product overflows", with([](SpsFields& f) {
         f.width = 0xFFFFFFFE;
         f.window = true;
         // The width alone is valid, but 2 x 0x80000000 is 2^32, one past the 32-bit range.
         f.left = 0x80000000;
       })},
      {"luma depth too large", with([](SpsFields& f) { f.depth_luma_minus8 = 0xFFFFFFF8; })},
      {"chroma depth too large", with([](SpsFields& f) { f.depth_chroma_minus8 = 0xFFFFFFFE; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_hevc_sps(c.nal)) << c.what;

  SpsFields edge;
  // 0xFFFFFFF7 + 8 is exactly 0xFFFFFFFF, the largest depth that fits, while 0xFFFFFFF8 and
  // 0xFFFFFFFE in the table above overflow.
  edge.depth_luma_minus8 = 0xFFFFFFF7;
  edge.window = true;
  edge.left = 32;  // crop exactly the picture width
  auto ok = parse_hevc_sps(make_sps(edge));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bit_depth_luma, 0xFFFFFFFFu);
  // 2 x 32 = 64 removes the whole width; that is accepted and leaves a display width of 0.
  EXPECT_EQ(ok->display_width, 0u);

  // Every prefix of a parameter set that ends right after the chroma depth fails.
  SpsFields sub;
  sub.max_sub_layers_minus1 = 2;
  // Two sub-layers, with one profile and two levels present, put 88 + 8 + 8 = 104 bits of skipped
  // data before the common fields.
  sub.sub_layer_present = {{true, true}, {false, true}};
  sub.window = true;
  sub.right = 1;
  const auto full = make_sps(sub);
  ASSERT_TRUE(parse_hevc_sps(full));
  // n runs from 0 up to one byte short of the full set, so the empty input and the bare header are
  // tried as well.
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(parse_hevc_sps(std::span(full).first(n))) << n;
}

TEST(BitReader, ExpGolombAndLimits) {
  const uint8_t b[] = {0b10100110, 0b01000000};  // ue 0, 1, 2, 3 ...
  BitReader r(b);
  // The codes 1, 010, 011 and 00100 decode to 0, 1, 2 and 3 and take 12 bits in all.
  EXPECT_EQ(r.read_ue(), 0u);
  EXPECT_EQ(r.read_ue(), 1u);
  EXPECT_EQ(r.read_ue(), 2u);
  EXPECT_EQ(r.read_ue(), 3u);
  EXPECT_EQ(r.bit_position(), 12u);
  EXPECT_FALSE(r.read_ue());  // zeros run out
  // A failed read leaves the position where it was.
  EXPECT_EQ(r.bit_position(), 12u);
  // Only 4 bits remain, so a 9-bit read fails and a 0-bit read is refused outright. The 4-bit read
  // then succeeds and reaches the end, so even one more bit fails.
  EXPECT_FALSE(r.read_bits(9));
  EXPECT_FALSE(r.read_bits(0));
  EXPECT_EQ(r.read_bits(4), 0);
  EXPECT_FALSE(r.read_bits(1));

  const uint8_t zeros32[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  BitReader z(zeros32);
  EXPECT_FALSE(z.read_ue());  // a 32nd leading zero
  // The refused code consumes nothing, not even its leading zeros.
  EXPECT_EQ(z.bit_position(), 0u);
  const uint8_t max31[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};  // 31 zeros, 1, 31 ones
  BitReader m(max31);
  // 31 leading zeros give 2^31 + (2^31 - 1) - 1 = 0xFFFFFFFE, the largest value a code the reader
  // accepts can hold.
  EXPECT_EQ(m.read_ue(), 0xFFFFFFFEu);
}

}  // namespace
}  // namespace vt::proto
