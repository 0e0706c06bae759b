/*
 * Checks each sign-in primitive against an outside reference. The VNC DES answer is checked
 * against the FIPS example and, off Windows, against libvncserver's own rfbEncryptBytes. MD5 and
 * AES-128 are checked against published vectors, and bigint_modpow against OpenSSL's BN_mod_exp
 * over random sizes. The Apple Remote Desktop answer is opened by ArdServer, a test peer built on
 * OpenSSL. It redoes the Diffie-Hellman exchange, hashes the shared secret with MD5 into an
 * AES-128 key and decrypts the 128-byte credential block, so client and test peer share no code.
 */
#include "vt/rfb/auth/sign_in.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#ifndef _WIN32
// libvncserver checks VNC answers with this (d3des).
extern "C" void rfbEncryptBytes(unsigned char* bytes, char* passwd);
#endif

#include <cstring>
#include <memory>
#include <random>

#include "vt/rfb/auth/bigint.h"

namespace vt::rfb::auth {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view h) {
  Bytes out;
  // Reads two hex digits at a time. A trailing odd digit is ignored, and a non-hex pair throws
  // from std::stoi.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  // Moves bit i to bit 7-i. For example '1' (0x31, 00110001) becomes 0x8C (10001100).
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

TEST(VncAuth, KeyBitReversal) {
  // The key holds '1' with its bits reversed, and zeros fill the unused bytes.
  EXPECT_EQ(vnc_des_key("1")[0], 0x8C);
  EXPECT_EQ(vnc_des_key("1")[1], 0x00);
  EXPECT_EQ(vnc_des_key("123456789"), vnc_des_key("12345678"));  // only 8 bytes count
}

TEST(VncAuth, DesPublishedVector) {
  // FIPS 46 worked example: key 133457799BBCDFF1, 0123456789ABCDEF -> 85E813540F0AB405.
  Bytes key = hex("133457799BBCDFF1");
  Bytes block = hex("0123456789ABCDEF");
  EXPECT_EQ(des_ecb_encrypt(std::span<const uint8_t, 8>(key.data(), 8), block), hex("85E813540F0AB405"));
  // The same vector through the VNC response: the password whose reversed bytes are that key.
  std::string password;
  // vnc_des_key reverses each byte again, so reversing the FIPS key bytes here yields a password
  // whose DES key is exactly that key.
  for (uint8_t b : key) password.push_back(static_cast<char>(reverse_bits(b)));
  // The challenge is the FIPS block twice. Each 8-byte half is encrypted on its own, so the answer
  // is the FIPS ciphertext twice.
  Bytes challenge = hex("0123456789ABCDEF0123456789ABCDEF");
  auto r = vnc_auth_response(password, std::span<const uint8_t, 16>(challenge.data(), 16));
  EXPECT_EQ(Bytes(r.begin(), r.end()), hex("85E813540F0AB40585E813540F0AB405"));
}

TEST(VncAuth, MatchesLibVncServer) {
#ifdef _WIN32
  GTEST_SKIP() << "libvncserver, the peer that checks the answer, is built on Linux only";
#else
  // libvncserver checks a client's answer by encrypting the challenge itself.
  std::mt19937 rng(7);
  // A fixed seed makes the challenges repeatable. The passwords cover a short one, exactly eight
  // bytes, one cut to eight, and non-ASCII UTF-8 bytes.
  for (const char* password : {"1", "secret", "12345678", "longer than eight", "\xc3\xa9t\xc3\xa9"}) {
    Bytes challenge(16);
    for (auto& b : challenge) b = static_cast<uint8_t>(rng());
    Bytes server = challenge;
    std::string pw = password;
    // rfbEncryptBytes encrypts the buffer in place and takes a non-const char*, hence the copies
    // in server and pw.
    rfbEncryptBytes(server.data(), pw.data());
    auto ours = vnc_auth_response(password, std::span<const uint8_t, 16>(challenge.data(), 16));
    EXPECT_EQ(Bytes(ours.begin(), ours.end()), server) << password;
  }
#endif
}

TEST(SignInPrimitives, Md5AndAesPublishedVectors) {
  auto md5_hex = [](std::string_view s) {
    auto d = md5(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    return Bytes(d.begin(), d.end());
  };
  // RFC 1321, appendix A.5.
  EXPECT_EQ(md5_hex(""), hex("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(md5_hex("abc"), hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(md5_hex("message digest"), hex("f96b697d7cb7938d525a2f31aaf161d0"));
  // FIPS 197, appendix C.1.
  Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  Bytes pt = hex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(aes128_ecb_encrypt(std::span<const uint8_t, 16>(key.data(), 16), pt),
            hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  // The plaintext is doubled to 32 bytes, and only the second 16 bytes of output are compared.
  pt.insert(pt.end(), pt.begin(), pt.end());  // ECB: two equal blocks, two equal outputs
  auto two = aes128_ecb_encrypt(std::span<const uint8_t, 16>(key.data(), 16), pt);
  EXPECT_EQ(Bytes(two.begin() + 16, two.end()), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BN_bin2bn reads the bytes as a big-endian unsigned number.
Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bytes bn_bytes(const BIGNUM* v, std::size_t n) {
  Bytes out(n);
  // BN_bn2binpad left-pads to n bytes and returns -1 when the value needs more, which the check
  // reports.
  EXPECT_EQ(BN_bn2binpad(v, out.data(), static_cast<int>(n)), static_cast<int>(n));
  return out;
}

TEST(BigInt, ModPowMatchesOpenSsl) {
  std::mt19937_64 rng(12345);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  BN_CTX* ctx = BN_CTX_new();
  struct Size {
    std::size_t modulus, base, exponent;
    int rounds;
  };
  // Moduli of 4 to 1024 bytes; the largest with short exponents to keep the test fast.
  for (Size s : {Size{4, 4, 4, 20}, Size{16, 16, 16, 20}, Size{17, 40, 9, 10}, Size{64, 64, 64, 6},
                 Size{128, 128, 128, 4}, Size{256, 300, 16, 2}, Size{1024, 1024, 8, 1}}) {
    for (int round = 0; round < s.rounds; ++round) {
      Bytes m = random(s.modulus), b = random(s.base), e = random(s.exponent);
      // The modulus is forced odd, since bigint_modpow refuses even moduli.
      m.back() |= 1;
      // A zero front byte checks that leading zero bytes in the input do not change the result.
      if (round == 1) m.front() = 0;  // a modulus with leading zero bytes
      auto ours = bigint_modpow(bigint_from_bytes(b), bigint_from_bytes(e), bigint_from_bytes(m));
      ASSERT_TRUE(ours);
      Bn r(BN_new());
      ASSERT_EQ(BN_mod_exp(r.get(), bn(b).get(), bn(e).get(), bn(m).get(), ctx), 1);
      // Both results are written out at the modulus length, so they compare byte for byte.
      EXPECT_EQ(bigint_to_bytes(*ours, s.modulus), bn_bytes(r.get(), s.modulus)) << s.modulus << " " << round;
    }
  }
  BN_CTX_free(ctx);
}

TEST(BigInt, ZeroOneAndEvenModuliLeadingZerosAndShortOutputs) {
  // An empty (zero) modulus or an even one (10) gives no result.
  EXPECT_FALSE(bigint_modpow({2}, {3}, {}));
  EXPECT_FALSE(bigint_modpow({2}, {3}, {10}));
  // Modulus 1 gives zero, an empty exponent gives 1, and a zero base gives zero.
  EXPECT_EQ(bigint_modpow({2}, {3}, {1}), BigInt{});
  EXPECT_EQ(bigint_modpow({12345}, {}, {7}), BigInt{1});
  EXPECT_EQ(bigint_modpow({}, {5}, {7}), BigInt{});
  // BigInt holds 32-bit limbs, least significant first: bytes 01 02 03 04 05 become {0x02030405,
  // 0x01}.
  EXPECT_EQ(bigint_from_bytes(hex("0000000102030405")), (BigInt{0x02030405, 0x01}));
  EXPECT_EQ(bigint_from_bytes(hex("0000")), BigInt{});
  EXPECT_EQ(bigint_to_bytes({0x0102}, 4), hex("00000102"));
  // An output shorter than the value keeps the low bytes: 0x0502030405... in 3 bytes gives 020304.
  EXPECT_EQ(bigint_to_bytes({0x01020304, 0x05}, 3), hex("020304"));
}

// A test server side of Apple Remote Desktop sign-in, with OpenSSL only.
struct ArdServer {
  // The 1024-bit MODP group of RFC 2409 (Oakley group 2), generator 2.
  Bytes prime = hex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
  Bn p = bn(prime);
  Bn secret{BN_new()};
  Bn pub{BN_new()};
  BN_CTX* ctx = BN_CTX_new();

  ArdServer() {
    // A 512-bit random private exponent; the public key is 2 to that power mod p.
    BN_rand(secret.get(), 512, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    Bn g(BN_new());
    BN_set_word(g.get(), 2);
    BN_mod_exp(pub.get(), g.get(), secret.get(), p.get(), ctx);
  }
  ~ArdServer() { BN_CTX_free(ctx); }
  // The public key is padded to the prime's length, as the client expects.
  ArdParams params() const { return ArdParams{2, prime, bn_bytes(pub.get(), prime.size())}; }

  // Decrypts the answer: the 128-byte credential block.
  Bytes open(const Bytes& answer) {
    const std::size_t n = prime.size();
    // The answer is the 128-byte encrypted block followed by the client's public key, n bytes
    // long.
    EXPECT_EQ(answer.size(), 128 + n);
    Bn client = bn(Bytes(answer.begin() + 128, answer.end()));
    Bn shared(BN_new());
    BN_mod_exp(shared.get(), client.get(), secret.get(), p.get(), ctx);
    // The shared secret is padded to n bytes before hashing; MD5 of it is the AES-128 key.
    Bytes k = bn_bytes(shared.get(), n);
    uint8_t key[16];
    unsigned len = 0;
    EVP_Digest(k.data(), k.size(), key, &len, EVP_md5(), nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // The block is exactly eight AES blocks, so padding is off and the final call adds nothing.
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes block(128);
    int out = 0, tail = 0;
    EVP_DecryptUpdate(c, block.data(), &out, answer.data(), 128);
    EVP_DecryptFinal_ex(c, block.data() + out, &tail);
    EVP_CIPHER_CTX_free(c);
    return block;
  }
};

TEST(ArdAuth, ServerDecryptsTheCredentials) {
  ArdServer server;
  const std::string user(63, 'u');  // 63 bytes fit: the 0 byte lands at offset 63
  auto answer = ard_auth_response(server.params(), user, "pa\xc3\x9f");
  ASSERT_TRUE(answer) << answer.error().text();
  Bytes block = server.open(*answer);
  // Username and password each get a 64-byte half, and each ends with a 0 byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 63), user);
  EXPECT_EQ(block[63], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 64)), "pa\xc3\x9f");
}

TEST(ArdAuth, PublicKeyAndFailures) {
  ArdServer server;
  ArdParams params = server.params();
  Bytes x = hex("0123456789");
  // Passing the private exponent x makes the public half fixed, so it can be checked as 2^x mod p.
  auto answer = ard_auth_response(params, "u", "p", std::span<const uint8_t>(x));
  ASSERT_TRUE(answer);
  Bn g(BN_new()), expect(BN_new());
  BN_set_word(g.get(), 2);
  BN_mod_exp(expect.get(), g.get(), bn(x).get(), server.p.get(), server.ctx);
  EXPECT_EQ(Bytes(answer->begin() + 128, answer->end()), bn_bytes(expect.get(), params.prime.size()));

  // 64 bytes leaves no room for the terminating 0 in a 64-byte half, for the username and the
  // password alike.
  EXPECT_EQ(ard_auth_response(params, std::string(64, 'u'), "p").error(), RfbError::auth_failed("credentials too long"));
  EXPECT_EQ(ard_auth_response(params, "u", std::string(64, 'p')).error(), RfbError::auth_failed("credentials too long"));
  ArdParams even = params;
  // An even prime and an all-zero prime are both refused before any exponentiation.
  even.prime.back() = 0x10;
  EXPECT_EQ(ard_auth_response(even, "u", "p").error(), RfbError::protocol("invalid Diffie-Hellman parameters"));
  ArdParams zero{2, Bytes(16, 0), Bytes(16, 0)};
  EXPECT_EQ(ard_auth_response(zero, "u", "p").error(), RfbError::protocol("invalid Diffie-Hellman parameters"));
  // n = 16: 144 bytes; a modulus of 1 gives public key 0 without failing.
  Bytes one(16, 0);
  one.back() = 1;
  // With n = 16 the answer is 128 + 16 = 144 bytes.
  auto small = ard_auth_response(ArdParams{2, one, Bytes(16, 7)}, "u", "p");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 144u);
  EXPECT_EQ(Bytes(small->begin() + 128, small->end()), Bytes(16, 0));
}

}  // namespace
}  // namespace vt::rfb::auth
