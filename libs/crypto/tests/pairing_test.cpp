/*
 * Checks the pairing helpers. A commitment to a 16-byte nonce under a 32-byte transcript hash must
 * verify only for that exact nonce, transcript and commitment. The pairing code derived from a
 * transcript and two nonces must match values computed outside this code, always be three digits,
 * a space and three digits, and change when the nonces swap. The helpers build keys with every
 * byte set to one value, so each input follows from a single number.
 */
#include "vt/crypto/pairing.h"

#include <gtest/gtest.h>


using namespace vt::crypto;

namespace {
Key32 filled32(uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}
Key16 filled16(uint8_t v) {
  Key16 k;
  k.fill(v);
  return k;
}
}  // namespace

TEST(VerifyCommitment, AcceptsOnlyTheCommittedNonceUnderThisTranscript) {
  const Key32 th = filled32(0x5A);
  const Key16 nonce = filled16(0x11);
  const Key32 commitment = commitment_for(nonce, th);
  EXPECT_TRUE(verify_commitment(nonce, th, commitment));

  Key16 other_nonce = nonce;
  // Single-bit flips at opposite ends of the nonce and the transcript show that bytes at both ends
  // feed the check.
  other_nonce[15] ^= 1;
  Key32 other_th = th;
  other_th[0] ^= 0x80;
  Key32 flipped_first = commitment, flipped_last = commitment;
  flipped_first[0] ^= 1;
  flipped_last[31] ^= 0x80;
  struct Case {
    const char* what;
    Key16 nonce;
    Key32 th;
    Key32 commitment;
  };
  // Each case differs from the accepted triple in exactly one field, and `what` names that field
  // in the failure message.
  const Case refused[] = {
      {"other nonce", other_nonce, th, commitment},
      {"other transcript", nonce, other_th, commitment},
      {"first byte changed", nonce, th, flipped_first},
      {"last byte changed", nonce, th, flipped_last},
      {"all-zero commitment", nonce, th, Key32{}},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify_commitment(c.nonce, c.th, c.commitment)) << c.what;
}

// Values computed with Python's hashlib, outside this code:
//   th = bytes([i & 255, i >> 8]) + bytes(30); n1 = bytes([1]) * 16; n2 = bytes([2]) * 16
//   v = int.from_bytes(sha256(b'selka-pin' + th + n1 + n2).digest()[:4], 'big') % 1000000
TEST(PairingCode, IsSixDigitsWithASpaceAndKeepsLeadingZeros) {
  struct Case {
    int i;
    const char* code;
  };
  // For i = 12 the value 290 comes out as "000 290", so a value below 1000 keeps its leading zeros
  // instead of printing as a shorter number.
  const Case cases[] = {{0, "363 333"}, {1, "901 587"}, {12, "000 290"}, {897, "000 117"}};
  for (const auto& c : cases) {
    Key32 th{};
    // i is stored little-endian in the first two bytes with the rest zero, matching the Python th
    // above; for 897 that is th[0] = 0x81, th[1] = 0x03.
    th[0] = static_cast<uint8_t>(c.i);
    th[1] = static_cast<uint8_t>(c.i >> 8);
    EXPECT_EQ(pairing_code(th, filled16(1), filled16(2)), c.code) << c.i;
  }

  // Always seven characters: three digits, a space, three digits.
  for (int i = 0; i < 500; ++i) {
    Key32 th = filled32(static_cast<uint8_t>(i));
    // The fill byte wraps at 256, so byte 5 takes the high bits of i, which keeps i from 256 to
    // 499 from repeating the transcripts of 0 to 243.
    th[5] = static_cast<uint8_t>(i >> 8);
    const std::string code = pairing_code(th, filled16(3), filled16(4));
    ASSERT_EQ(code.size(), 7u);
    ASSERT_EQ(code[3], ' ');
    for (std::size_t k : {0, 1, 2, 4, 5, 6}) ASSERT_TRUE(code[k] >= '0' && code[k] <= '9') << code;
  }

  // Both nonces and their order matter.
  const Key32 th = filled32(7);
  EXPECT_NE(pairing_code(th, filled16(1), filled16(2)), pairing_code(th, filled16(2), filled16(1)));
}
