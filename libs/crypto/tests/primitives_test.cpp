// The published vectors of X25519 (RFC 7748), ChaCha20-Poly1305 (RFC 8439)
// and HKDF-SHA-256 (RFC 5869), run through our wrappers.
#include "vt/crypto/primitives.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

using namespace vt::crypto;
using vt::crypto::testing::hex;
using vt::crypto::testing::unhex;
using vt::crypto::testing::unhex_array;

// Each case runs one scalar against one u-coordinate and compares the 32-byte result. x25519
// returns an optional, so a refused point fails the ASSERT before the dereference.
TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char *scalar, *u, *out;
  };
  const Case cases[] = {
      // Section 5.2 (the second u has its top bit set: it must be ignored).
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's and Bob's shared secret, both ways.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto out = x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    ASSERT_TRUE(out) << c.scalar;
    EXPECT_EQ(hex(*out), c.out);
  }
  // Section 6.1 public keys through the key-pair path.
  EXPECT_EQ(hex(public_key_for(unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // public_key_for on each secret must give the other party's u from the cases above, which ties
  // the key-pair path to the shared-secret path.
  EXPECT_EQ(hex(public_key_for(unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// Section 5.2's iterated check: k = u = 9; repeat k, u = X25519(k, u), k.
// (The 1,000,000-iteration value is left out: it takes minutes.)
TEST(X25519, Rfc7748IteratedCheck) {
  // Key32{9} sets byte 0 to 9 and every other byte to zero, the little-endian encoding of the
  // number 9.
  Key32 k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519(k, u);
    ASSERT_TRUE(next);
    // The old k must become u before k is overwritten. In the other order, u would take the new
    // result, and both inputs of the next call would be the same value.
    u = k;
    k = *next;
    // Checking after one iteration tells a fault in a single call apart from a fault in the loop.
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// A low-order point makes the product all zero whatever the scalar: refused.
TEST(X25519, LowOrderPointsAreRefused) {
  // x25519 must return an empty optional for each of these encodings, including those with the top
  // bit set or equal to p.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0 with the top bit set
  };
  const Key32 scalar = unhex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  for (const char* p : points) EXPECT_FALSE(x25519(scalar, unhex_array<32>(p))) << p;
}

// Section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  Key32 key{};
  // Key bytes run from 0x80 to 0x9f.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::vector<uint8_t> plaintext(text.begin(), text.end());
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // tag

  // The buffer is exactly plaintext plus tag. aead_seal writes the ciphertext first and the tag
  // last, as the expected hex shows.
  std::vector<uint8_t> sealed(plaintext.size() + kAeadTagSize);
  aead_seal(key, nonce, aad, plaintext, sealed);
  EXPECT_EQ(hex(sealed), expected);

  std::vector<uint8_t> opened(plaintext.size());
  ASSERT_TRUE(aead_open(key, nonce, aad, sealed, opened));
  EXPECT_EQ(opened, plaintext);

  // Any changed bit of ciphertext, tag or associated data fails authentication.
  for (std::size_t pos : {std::size_t{0}, plaintext.size() - 1, plaintext.size(), sealed.size() - 1}) {
    auto bad = sealed;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(aead_open(key, nonce, aad, bad, opened)) << pos;
    // `opened` still held the plaintext from the successful open above, so all zeros here shows
    // that each refusal overwrote it.
    EXPECT_EQ(opened, std::vector<uint8_t>(opened.size(), 0)) << "a refused open leaves no plaintext";
  }
  auto bad_aad = aad;
  bad_aad[0] ^= 0x80;
  EXPECT_FALSE(aead_open(key, nonce, bad_aad, sealed, opened));
}

TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  };
  // Half-open range: range(0xb0, 0x100) yields 0xb0 through 0xff.
  auto range = [](int from, int to) {
    std::vector<uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
  };
  const Case cases[] = {
      // Test case 1: basic.
      {std::vector<uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 2: longer inputs and output.
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Test case 3: empty salt and info.
      {std::vector<uint8_t>(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The output length is half the expected hex length, so each case derives exactly as many
    // bytes as its vector lists.
    std::vector<uint8_t> okm(std::string_view(c.okm).size() / 2);
    // The argument order is salt, ikm, info, which differs from the field order of Case.
    hkdf_sha256(c.salt, c.ikm, c.info, okm);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

TEST(Sha256, KnownDigestsAndPartsConcatenate) {
  // sha256 takes a list of spans, and an empty list hashes the empty message.
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  // Splitting "abc" into "a" and "bc" must still give the digest of "abc", so the parts are hashed
  // as one concatenated message.
  const std::span<const uint8_t> a(reinterpret_cast<const uint8_t*>(abc.data()), 1);
  const std::span<const uint8_t> bc(reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2);
  EXPECT_EQ(hex(sha256({a, bc})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
