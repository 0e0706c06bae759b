#pragma once
// Pairing: when the host does not yet trust the client, the host commits to
// its 16-byte nonce in `HelloReply`, the client sends its own nonce
// (`PairingNonce`), the host reveals its nonce (`PairingReveal`), and both
// sides show a six-digit code derived from the transcript hash and the two
// nonces. The commitment stops the host from choosing its nonce after seeing
// the client's.
#include <string>

#include "vt/crypto/keys.h"

namespace vt::crypto {

// The host's commitment: SHA-256(kCommitmentLabel || host nonce || transcript hash).
Key32 commitment_for(const Key16& host_nonce, const Key32& transcript_hash);

// True only when `commitment` (from `HelloReply`) is the commitment to
// `host_nonce` (from `PairingReveal`) under this transcript. Compares in
// constant time.
bool verify_commitment(const Key16& host_nonce, const Key32& transcript_hash, const Key32& commitment);

// The code shown to the user: "ddd ddd" (seven characters, leading zeros
// kept), from the first four bytes (BE) of
// SHA-256(kPairingCodeLabel || transcript hash || client nonce || host nonce)
// modulo 1,000,000.
std::string pairing_code(const Key32& transcript_hash, const Key16& client_nonce, const Key16& host_nonce);

}  // namespace vt::crypto
