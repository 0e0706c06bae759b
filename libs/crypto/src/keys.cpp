#include "vt/crypto/keys.h"

#include <openssl/evp.h>

#include <memory>

#include "vt/base/random.h"

namespace vt::crypto {

namespace {
void clamp(Key32& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}
}  // namespace

std::expected<KeyPair, RandomError> generate_keypair() {
  KeyPair kp;
  if (!base::fill_random(kp.secret)) return std::unexpected(RandomError{});
  clamp(kp.secret);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.secret.data(), kp.secret.size()), EVP_PKEY_free);
  std::size_t len = kp.public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), kp.public_key.data(), &len) != 1 || len != 32)
    return std::unexpected(RandomError{});
  return kp;
}

}  // namespace vt::crypto
