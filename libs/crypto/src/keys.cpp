/*
 * Makes X25519 key pairs: `generate_keypair` fills a secret with random bytes, clamps it and gets
 * the public key from `public_key_for`, which clamps its own copy again (a second clamp changes
 * nothing) and wipes that copy.
 */
#include "vt/crypto/keys.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "vt/base/random.h"
#include "vt/crypto/primitives.h"

namespace vt::crypto {

Key32 clamp_secret(Key32 secret) {
  // X25519 clamping: clear the low three bits of byte 0, clear bit 7 of byte 31 and set bit 6.
  secret[0] &= 0xF8;
  secret[31] &= 0x3F;
  secret[31] |= 0x40;
  return secret;
}

Key32 public_key_for(const Key32& secret) {
  Key32 clamped = clamp_secret(secret);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()), EVP_PKEY_free);
  wipe(clamped);
  Key32 public_key{};
  std::size_t len = public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &len) != 1 || len != public_key.size())
    throw std::runtime_error("OpenSSL: X25519 unavailable");
  return public_key;
}

std::expected<KeyPair, RandomError> generate_keypair() {
  KeyPair kp;
  if (!base::fill_random(kp.secret)) {
    wipe(kp.secret);
    return std::unexpected(RandomError{});
  }
  kp.secret = clamp_secret(kp.secret);
  kp.public_key = public_key_for(kp.secret);
  return kp;
}

}  // namespace vt::crypto
