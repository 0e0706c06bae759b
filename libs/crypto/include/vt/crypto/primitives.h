#pragma once
// Thin wrappers over OpenSSL 3 (EVP) for the published primitives that the
// handshake and the sealed datagrams are built from. They are used exactly as
// their RFCs define them; the tests run the RFC vectors through these
// functions. Stateless and safe to call from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "vt/crypto/keys.h"

namespace vt::crypto {

using Nonce12 = std::array<uint8_t, 12>;
inline constexpr std::size_t kAeadTagSize = 16;

// X25519 (RFC 7748): the product of `secret` (clamped here) and the point
// `peer_public` (its top bit ignored). Absent when the product is all zero,
// which happens only for a low-order peer point: such a point would let an
// attacker force a known shared secret, so it is always refused.
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);

// SHA-256 (FIPS 180-4) of the concatenation of `parts`.
Key32 sha256(std::initializer_list<std::span<const uint8_t>> parts);

// HKDF with HMAC-SHA-256 (RFC 5869): fills `out` (at most 255 * 32 bytes).
// An empty salt means the RFC's default salt (32 zero bytes).
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out);

// ChaCha20-Poly1305 (RFC 8439) with a 96-bit nonce. `out` must hold
// plaintext.size() + 16 bytes: the ciphertext, then the tag. Never fails for
// datagram-sized inputs.
void aead_seal(const Key32& key, const Nonce12& nonce, std::span<const uint8_t> aad,
               std::span<const uint8_t> plaintext, std::span<uint8_t> out);

// The inverse: `sealed` is ciphertext then tag (at least 16 bytes), `out`
// holds sealed.size() - 16 bytes. False when authentication fails (the
// contents of `out` are then zeroed).
[[nodiscard]] bool aead_open(const Key32& key, const Nonce12& nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> sealed, std::span<uint8_t> out);

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<uint8_t> bytes);

}  // namespace vt::crypto
