/*
 * Derives the two direction keys and the transcript hash from one handshake. Each role pairs its
 * clamped secrets with the peer's public keys so both sides compute the same three X25519
 * products, which feed HKDF with the transcript hash as info.
 */
#include "vt/crypto/session_keys.h"

#include <algorithm>

#include "vt/crypto/labels.h"
#include "vt/crypto/primitives.h"

namespace vt::crypto {

std::array<uint8_t, 128> KeyBlock::bytes() const {
  std::array<uint8_t, 128> out{};
  auto it = std::copy(client_static.begin(), client_static.end(), out.begin());
  it = std::copy(client_ephemeral.begin(), client_ephemeral.end(), it);
  it = std::copy(host_static.begin(), host_static.end(), it);
  std::copy(host_ephemeral.begin(), host_ephemeral.end(), it);
  return out;
}

std::optional<SessionKeys> derive_session_keys(const KeyBlock& block, const KeyPair& own_static,
                                               const KeyPair& own_ephemeral, Role role) {
  Key32 s = clamp_secret(own_static.secret);
  Key32 e = clamp_secret(own_ephemeral.secret);
  // Which own secret meets which peer public key, so both sides get the same products.
  struct Product {
    const Key32& secret;
    const Key32& peer;
  };
  const bool client = role == Role::Client;
  // Rows are DH1 to DH3: e.g. DH2 is the client's static with the host's ephemeral, which the host
  // computes as its ephemeral with the client's static.
  const Product products[3] = {
      client ? Product{e, block.host_ephemeral} : Product{e, block.client_ephemeral},
      client ? Product{s, block.host_ephemeral} : Product{e, block.client_static},
      client ? Product{e, block.host_static} : Product{s, block.client_ephemeral},
  };

  std::array<uint8_t, 96> ikm{};
  bool ok = true;
  // Products land in ikm at bytes 0, 32 and 64; the first failing one stops the loop.
  for (std::size_t i = 0; i < 3 && ok; ++i) {
    auto dh = x25519(products[i].secret, products[i].peer);
    if (!dh) {
      ok = false;
      break;
    }
    std::copy(dh->begin(), dh->end(), ikm.begin() + 32 * i);
    wipe(*dh);
  }
  // The clamped copies are wiped on both the failure and the success path.
  wipe(s);
  wipe(e);
  if (!ok) {
    wipe(ikm);
    return std::nullopt;
  }

  SessionKeys keys;
  const auto block_bytes = block.bytes();
  keys.transcript_hash = sha256({label_bytes(kTranscriptLabel), block_bytes});
  std::array<uint8_t, 64> okm{};
  hkdf_sha256(label_bytes(kKeyDerivationSalt), ikm, keys.transcript_hash, okm);
  wipe(ikm);
  std::copy(okm.begin(), okm.begin() + 32, keys.client_to_host.begin());
  std::copy(okm.begin() + 32, okm.end(), keys.host_to_client.begin());
  wipe(okm);
  return keys;
}

}  // namespace vt::crypto
