#pragma once
// Unsigned big numbers for the Apple Remote Desktop Diffie-Hellman exchange:
// lists of 32-bit limbs, least significant first, trimmed (no high zero limb;
// zero is the empty list). Montgomery exponentiation; sizes up to 1024 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vt::rfb::auth {

using BigInt = std::vector<uint32_t>;

// From big-endian bytes, trimmed.
BigInt bigint_from_bytes(std::span<const uint8_t> bytes);
// Exactly `length` big-endian bytes: high bytes 0 when the value is short,
// high bytes beyond `length` dropped.
std::vector<uint8_t> bigint_to_bytes(const BigInt& value, std::size_t length);
// base^exponent mod modulus; none for a zero or even modulus.
std::optional<BigInt> bigint_modpow(const BigInt& base, const BigInt& exponent, const BigInt& modulus);

}  // namespace vt::rfb::auth
