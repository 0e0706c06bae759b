/*
 * Computes the client's answers to two authentication schemes on OpenSSL primitives. For VNC
 * authentication the password becomes a DES key with each byte's bits mirrored, and the 16-byte
 * challenge is DES-ECB encrypted. For ARD, a Diffie-Hellman exchange over the server's prime and
 * generator gives a shared secret whose MD5 is an AES-128 key. A random 128-byte block carrying
 * username and password is AES-ECB encrypted and sent with the client's public value. Keys and
 * secrets are wiped with OPENSSL_cleanse after use.
 */
#include "vt/rfb/auth/sign_in.h"

#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "vt/base/random.h"
#include "vt/rfb/auth/bigint.h"
#include "vt/rfb/limits.h"

namespace vt::rfb::auth {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Single DES lives in OpenSSL's legacy provider. It is loaded into a library
// context of our own so the process-wide default context stays as it is.
// Should the provider be missing, triple DES with three equal keys is the same
// cipher and is always available.
struct DesCipher {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* cipher = nullptr;
  bool triple = false;

  DesCipher() {
    ctx = OSSL_LIB_CTX_new();
    // Any step failing leaves `cipher` null, so the fallback fetches DES-EDE3-ECB from the default
    // context instead.
    if (ctx != nullptr && OSSL_PROVIDER_load(ctx, "legacy") != nullptr && OSSL_PROVIDER_load(ctx, "default") != nullptr)
      cipher = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    if (cipher == nullptr) {
      cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
      triple = true;
    }
  }
};

const DesCipher& des_cipher() {
  // Built once on first use and never freed.
  static const DesCipher des;  // lives for the process
  return des;
}

// ECB over whole blocks, no padding. False when OpenSSL fails.
bool ecb_encrypt(const EVP_CIPHER* cipher, const uint8_t* key, std::span<const uint8_t> in, uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || cipher == nullptr) return false;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key, nullptr, nullptr) != 1) return false;
  // Padding off: callers pass whole blocks, and the output must be exactly as long as the input,
  // which the return checks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1) return false;
  return static_cast<std::size_t>(len + tail) == in.size();
}

bool ecb_encrypt_vec(const EVP_CIPHER* cipher, const uint8_t* key, std::span<const uint8_t> in,
                     std::vector<uint8_t>& out) {
  // On failure `out` is cleared, so callers get an empty result rather than a partial one.
  out.assign(in.size(), 0);
  if (!ecb_encrypt(cipher, key, in, out.data())) {
    out.clear();
    return false;
  }
  return true;
}

RfbError bad_dh() { return RfbError::protocol("invalid Diffie-Hellman parameters"); }

}  // namespace

std::array<uint8_t, 8> vnc_des_key(std::string_view password) {
  std::array<uint8_t, 8> key{};
  // Only the first 8 password bytes count; a shorter password leaves the rest of the key zero.
  for (std::size_t i = 0; i < key.size() && i < password.size(); ++i) {
    auto b = static_cast<uint8_t>(password[i]);
    uint8_t r = 0;
    // Mirrors each byte's bits: '1' (0x31, bits 0, 4, 5) becomes 0x8C (bits 7, 3, 2).
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) r = static_cast<uint8_t>(r | (0x80u >> bit));
    key[i] = r;
  }
  return key;
}

std::vector<uint8_t> des_ecb_encrypt(std::span<const uint8_t, 8> key, std::span<const uint8_t> input) {
  std::vector<uint8_t> out;
  // Input that is not a whole number of 8-byte blocks gives an empty result.
  if (input.size() % 8 != 0) return out;
  // Single DES takes the first 8 bytes; triple DES with three equal keys is the same cipher.
  uint8_t key_material[24];
  for (int i = 0; i < 3; ++i) std::memcpy(key_material + 8 * i, key.data(), 8);
  ecb_encrypt_vec(des_cipher().cipher, key_material, input, out);
  OPENSSL_cleanse(key_material, sizeof key_material);
  return out;
}

std::vector<uint8_t> aes128_ecb_encrypt(std::span<const uint8_t, 16> key, std::span<const uint8_t> input) {
  std::vector<uint8_t> out;
  if (input.size() % 16 != 0) return out;
  ecb_encrypt_vec(EVP_aes_128_ecb(), key.data(), input, out);
  return out;
}

std::array<uint8_t, 16> md5(std::span<const uint8_t> input) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  if (EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != 16) out.fill(0);
  return out;
}

std::array<uint8_t, 16> vnc_auth_response(std::string_view password, std::span<const uint8_t, 16> challenge) {
  std::array<uint8_t, 16> out{};
  auto key = vnc_des_key(password);
  auto enc = des_ecb_encrypt(key, challenge);
  OPENSSL_cleanse(key.data(), key.size());
  // The challenge is two DES blocks; if encryption failed the result is empty and the response
  // stays zero.
  if (enc.size() == 16) std::memcpy(out.data(), enc.data(), 16);
  return out;
}

std::expected<std::vector<uint8_t>, RfbError> random_bytes(std::size_t count) {
  std::vector<uint8_t> out(count);
  if (!vt::base::fill_random(out)) return std::unexpected(RfbError::auth_failed("no system random number generator"));
  return out;
}

std::expected<void, RfbError> put_credential_field(std::string_view text, std::span<uint8_t, 128> block,
                                                   std::size_t offset) {
  // The field takes the text plus a NUL terminator; bytes after the terminator keep the block's
  // random filling.
  if (text.size() > limits::max_ard_credential) return std::unexpected(RfbError::auth_failed("credentials too long"));
  std::memcpy(block.data() + offset, text.data(), text.size());
  block[offset + text.size()] = 0;
  return {};
}

std::expected<std::vector<uint8_t>, RfbError> ard_auth_response(const ArdParams& params, std::string_view username,
                                                                 std::string_view password,
                                                                 std::optional<std::span<const uint8_t>> private_value) {
  // The prime arrives big-endian, so its last byte is the lowest: an empty or even prime, which
  // bigint_modpow would also reject, is refused here first.
  if (params.prime.empty() || (params.prime.back() & 1) == 0) return std::unexpected(bad_dh());
  const std::size_t n = params.prime.size();
  BigInt p = bigint_from_bytes(params.prime);

  std::vector<uint8_t> x_bytes;
  if (private_value) {
    x_bytes.assign(private_value->begin(), private_value->end());
  } else {
    // Without a given private value, x is n random bytes, as long as the prime.
    auto r = random_bytes(n);
    if (!r) return std::unexpected(r.error());
    x_bytes = std::move(*r);
  }
  BigInt x = bigint_from_bytes(x_bytes);
  OPENSSL_cleanse(x_bytes.data(), x_bytes.size());

  const uint8_t g_bytes[2] = {static_cast<uint8_t>(params.generator >> 8), static_cast<uint8_t>(params.generator)};
  auto public_key = bigint_modpow(bigint_from_bytes(g_bytes), x, p);
  if (!public_key) return std::unexpected(bad_dh());
  auto shared = bigint_modpow(bigint_from_bytes(params.server_key), x, p);
  if (!shared) return std::unexpected(bad_dh());

  // The shared secret is padded to the prime's length before hashing, so leading zero bytes enter
  // the MD5.
  std::vector<uint8_t> secret = bigint_to_bytes(*shared, n);
  std::array<uint8_t, 16> key = md5(secret);
  OPENSSL_cleanse(secret.data(), secret.size());

  auto block_bytes = random_bytes(128);
  if (!block_bytes) return std::unexpected(block_bytes.error());
  std::span<uint8_t, 128> block(block_bytes->data(), 128);
  // Username at offset 0 and password at offset 64 of the random block.
  if (auto r = put_credential_field(username, block, 0); !r) return std::unexpected(r.error());
  if (auto r = put_credential_field(password, block, 64); !r) return std::unexpected(r.error());

  std::vector<uint8_t> out = aes128_ecb_encrypt(key, block);
  OPENSSL_cleanse(block_bytes->data(), block_bytes->size());
  OPENSSL_cleanse(key.data(), key.size());
  // An AES failure returns an empty vector and is reported as invalid Diffie-Hellman parameters.
  if (out.size() != 128) return std::unexpected(bad_dh());
  // The response is 128 encrypted bytes followed by the client's public value, n bytes big-endian:
  // 128 + n in all.
  std::vector<uint8_t> pub = bigint_to_bytes(*public_key, n);
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

}  // namespace vt::rfb::auth
