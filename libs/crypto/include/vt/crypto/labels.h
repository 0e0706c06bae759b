#pragma once
// The four fixed ASCII labels of the Selka handshake, in one place. Each is
// hashed as it stands, without a terminator; the host uses the very same
// texts, so changing one breaks every connection.
#include <cstdint>
#include <span>
#include <string_view>

#include "vt/base/text.h"

namespace vt::crypto {

// Prefix of the transcript hash over the four public keys (19 bytes).
inline constexpr std::string_view kTranscriptLabel = "selka-transcript-v2";
// HKDF salt of the session-key derivation (8 bytes).
inline constexpr std::string_view kKeyDerivationSalt = "selka-v2";
// Prefix of the host's commitment to its pairing nonce (12 bytes).
inline constexpr std::string_view kCommitmentLabel = "selka-commit";
// Prefix of the hash the six-digit pairing code is taken from (9 bytes).
inline constexpr std::string_view kPairingCodeLabel = "selka-pin";

static_assert(kTranscriptLabel.size() == 19);
static_assert(kKeyDerivationSalt.size() == 8);
static_assert(kCommitmentLabel.size() == 12);
static_assert(kPairingCodeLabel.size() == 9);

// A label as the byte string that is hashed.
inline std::span<const uint8_t> label_bytes(std::string_view label) {
  return base::text_bytes(label);
}

}  // namespace vt::crypto
