/*
 * Computes the host's commitment to its pairing nonce, checks a received one, and turns the
 * transcript hash and both nonces into a six-digit code in two groups of three.
 */
#include "vt/crypto/pairing.h"

#include <openssl/crypto.h>

#include "vt/crypto/labels.h"
#include "vt/crypto/primitives.h"

namespace vt::crypto {

Key32 commitment_for(const Key16& host_nonce, const Key32& transcript_hash) {
  return sha256({label_bytes(kCommitmentLabel), host_nonce, transcript_hash});
}

bool verify_commitment(const Key16& host_nonce, const Key32& transcript_hash, const Key32& commitment) {
  const Key32 expected = commitment_for(host_nonce, transcript_hash);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(expected.data(), commitment.data(), expected.size()) == 0;
}

std::string pairing_code(const Key32& transcript_hash, const Key16& client_nonce, const Key16& host_nonce) {
  const Key32 h = sha256({label_bytes(kPairingCodeLabel), transcript_hash, client_nonce, host_nonce});
  // The first four hash bytes, big-endian, reduced to 0..999999; e.g. v = 42 writes '2', '4', '0'
  // at indices 6, 5, 4 and leaves "000 042".
  const uint32_t v = ((uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3]) % 1'000'000;
  std::string code = "000 000";
  uint32_t rest = v;
  for (int i = 6; i >= 0; --i) {
    if (i == 3) continue;  // the space between the two groups of three
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  return code;
}

}  // namespace vt::crypto
