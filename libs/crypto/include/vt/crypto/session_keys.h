#pragma once
// The Selka key schedule: from the four public keys of `Hello` and
// `HelloReply` and the own two key pairs to one key per direction and the
// transcript hash that pairing builds on.
#include <array>
#include <cstdint>
#include <optional>

#include "vt/crypto/keys.h"
#include "vt/proto/handshake.h"

namespace vt::crypto {

// The four public keys of one handshake, in transcript order. The client's
// two are the ones it sent in `Hello`, the host's two those of `HelloReply`.
struct KeyBlock {
  Key32 client_static{};
  Key32 client_ephemeral{};
  Key32 host_static{};
  Key32 host_ephemeral{};

  // The 128-byte transcript input: the four keys in the order above.
  std::array<uint8_t, 128> bytes() const;

  // The block of a handshake: the client's keys from its `Hello`, the host's
  // from the `HelloReply`.
  static KeyBlock of(const proto::Hello& hello, const proto::HelloReply& reply) {
    return {hello.static_key, hello.ephemeral_key, reply.host_static_key, reply.host_ephemeral_key};
  }
};

// Which side of the handshake the caller is. The viewer is always the client
// (the side that sent `Hello`); `Host` exists for in-memory test peers.
enum class Role : uint8_t { Client = 0, Host = 1 };

struct SessionKeys {
  Key32 client_to_host{};
  Key32 host_to_client{};
  Key32 transcript_hash{};  // SHA-256(transcript label, key block); pairing uses it

  // The key this role seals with and the key it opens with.
  const Key32& send_key(Role role) const { return role == Role::Client ? client_to_host : host_to_client; }
  const Key32& receive_key(Role role) const { return role == Role::Client ? host_to_client : client_to_host; }
  friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

// Derives the session keys: three X25519 products
//   client: DH1 = e_c * E_h, DH2 = s_c * E_h, DH3 = e_c * S_h
//   host:   DH1 = e_h * E_c, DH2 = e_h * S_c, DH3 = s_h * E_c
// (both sides get the same three), then
//   transcript_hash = SHA-256(kTranscriptLabel || key block)
//   okm = HKDF-SHA-256(salt kKeyDerivationSalt, ikm DH1||DH2||DH3, info transcript_hash, 64)
//   client_to_host = okm[0..32), host_to_client = okm[32..64).
// Secrets are clamped before use; every working copy of a product is wiped.
// Absent when a product is all zero: one of the peer's public keys is a
// low-order point, and the handshake must fail rather than run on a key an
// attacker knows.
std::optional<SessionKeys> derive_session_keys(const KeyBlock& block, const KeyPair& own_static,
                                               const KeyPair& own_ephemeral, Role role);

}  // namespace vt::crypto
