#pragma once
// The four-byte envelope that begins every Selka datagram and every encoded
// control message: "SE", version 2, a type byte.
#include <array>
#include <cstdint>
#include <span>

namespace vt::proto {

inline constexpr uint8_t kMagic0 = 0x53;  // 'S'
inline constexpr uint8_t kMagic1 = 0x45;  // 'E'
inline constexpr uint8_t kVersion = 0x02;
inline constexpr std::size_t kEnvelopeSize = 4;

// Handshake packet types (in the clear) and the sealed envelope.
inline constexpr uint8_t kTypeHello = 0x20;
inline constexpr uint8_t kTypeHelloReply = 0x21;
inline constexpr uint8_t kTypePairingNonce = 0x22;
inline constexpr uint8_t kTypePairingReveal = 0x23;
inline constexpr uint8_t kTypeRefusal = 0x24;
inline constexpr uint8_t kTypeSealed = 0x30;

// Control message types are 0x01..0x1E (the variant index plus one) and only
// ever travel inside a sealed packet.
inline constexpr uint8_t kFirstControlType = 0x01;
inline constexpr uint8_t kLastControlType = 0x1E;

constexpr std::array<uint8_t, 4> envelope(uint8_t type) { return {kMagic0, kMagic1, kVersion, type}; }

// True when `bytes` begins with "SE", version 2 (any type).
constexpr bool has_envelope(std::span<const uint8_t> bytes) {
  return bytes.size() >= kEnvelopeSize && bytes[0] == kMagic0 && bytes[1] == kMagic1 && bytes[2] == kVersion;
}

// True when `bytes` is a sealed packet (its first four bytes are "SE" 2 0x30).
constexpr bool is_sealed_datagram(std::span<const uint8_t> bytes) {
  return has_envelope(bytes) && bytes[3] == kTypeSealed;
}

}  // namespace vt::proto
