#pragma once
// X25519 key pairs: this PC's identity (static) key and the fresh ephemeral key
// of each connection.
#include <expected>

#include "vt/proto/wire.h"

namespace vt::crypto {

using proto::Key16;
using proto::Key32;

struct KeyPair {
  Key32 secret{};      // clamped X25519 scalar (see `clamp_secret`)
  Key32 public_key{};  // X25519(secret, 9)
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// The one failure of `generate_keypair`: the system random source did not deliver.
struct RandomError {};

// A fresh key pair: 32 bytes from the system random source, clamped, and
// their public key. Callers that make a one-run identity or an ephemeral key
// treat `RandomError` as fatal ("system randomness").
std::expected<KeyPair, RandomError> generate_keypair();

// X25519 clamping: byte 0 &= 0xF8; byte 31 &= 0x3F, then |= 0x40. Clamping
// twice changes nothing, and X25519 clamps every scalar it uses, so a secret
// stored clamped or as drawn gives the same public key and shared secrets.
Key32 clamp_secret(Key32 secret);

// The public key of `secret` (X25519 of the clamped secret and base point 9),
// for rebuilding a stored identity's key pair.
Key32 public_key_for(const Key32& secret);

}  // namespace vt::crypto
