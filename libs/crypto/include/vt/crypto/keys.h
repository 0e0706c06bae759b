#pragma once
// X25519 key pairs: this PC's identity (static) key and the fresh ephemeral key
// of each connection.
#include <array>
#include <cstdint>
#include <expected>

namespace vt::crypto {

using Key32 = std::array<uint8_t, 32>;

struct KeyPair {
  Key32 secret{};  // clamped X25519 scalar
  Key32 public_key{};  // X25519(secret, 9)
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// The one failure of `generate_keypair`: the system random source did not deliver.
struct RandomError {};

// A fresh key pair from the system random source.
std::expected<KeyPair, RandomError> generate_keypair();

}  // namespace vt::crypto
