#include "vt/crypto/session_keys.h"

#include <gtest/gtest.h>

#include <set>

#include "support/hex.h"
#include "vt/crypto/labels.h"
#include "vt/crypto/pairing.h"

using namespace vt::crypto;
using vt::crypto::testing::hex;
using vt::crypto::testing::unhex_array;

namespace {

// Secret i: bytes (first + 7 * i) mod 256, as drawn (not clamped).
Key32 test_secret(uint8_t first) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + 7 * i);
  return k;
}
KeyPair pair_of(const Key32& secret) { return KeyPair{secret, public_key_for(secret)}; }

struct Peers {
  KeyPair client_static = pair_of(test_secret(0x11));
  KeyPair client_ephemeral = pair_of(test_secret(0x22));
  KeyPair host_static = pair_of(test_secret(0x33));
  KeyPair host_ephemeral = pair_of(test_secret(0x44));
  KeyBlock block() const {
    return {client_static.public_key, client_ephemeral.public_key, host_static.public_key,
            host_ephemeral.public_key};
  }
};

}  // namespace

TEST(GenerateKeypair, SecretIsClampedAndPublicKeyMatches) {
  std::set<Key32> seen;
  for (int i = 0; i < 32; ++i) {
    auto kp = generate_keypair();
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->secret[0] % 8, 0);
    EXPECT_GE(kp->secret[31], 0x40);
    EXPECT_LE(kp->secret[31], 0x7F);
    EXPECT_EQ(kp->public_key, public_key_for(kp->secret));
    EXPECT_TRUE(seen.insert(kp->secret).second) << "the random source repeated a key";
  }
}

TEST(ClampSecret, MasksTheThreeLowBitsAndTheTopBit) {
  Key32 all_ones;
  all_ones.fill(0xFF);
  const Key32 c = clamp_secret(all_ones);
  EXPECT_EQ(c[0], 0xF8);
  EXPECT_EQ(c[31], 0x7F);
  EXPECT_EQ(clamp_secret(c), c);
  EXPECT_EQ(clamp_secret(Key32{})[31], 0x40);
  // A secret stored as drawn or clamped has the same public key.
  EXPECT_EQ(public_key_for(all_ones), public_key_for(c));
}

// Both roles on one key block reach the same keys.
TEST(DeriveSessionKeys, ClientAndHostAgree) {
  Peers p;
  auto client = derive_session_keys(p.block(), p.client_static, p.client_ephemeral, Role::Client);
  auto host = derive_session_keys(p.block(), p.host_static, p.host_ephemeral, Role::Host);
  ASSERT_TRUE(client);
  ASSERT_TRUE(host);
  EXPECT_EQ(*client, *host);
  EXPECT_NE(client->client_to_host, client->host_to_client);
  EXPECT_EQ(client->send_key(Role::Client), host->receive_key(Role::Host));
  EXPECT_EQ(client->receive_key(Role::Client), host->send_key(Role::Host));

  // Fresh ephemeral keys give fresh session keys under the same identities.
  p.client_ephemeral = *generate_keypair();
  auto again = derive_session_keys(p.block(), p.client_static, p.client_ephemeral, Role::Client);
  ASSERT_TRUE(again);
  EXPECT_NE(again->client_to_host, client->client_to_host);
  EXPECT_NE(again->transcript_hash, client->transcript_hash);
}

// The key schedule against values computed outside this code, with Python
// (pyca/cryptography X25519 and HKDF, hashlib SHA-256), from the secrets of
// `Peers` and the labels of labels.h:
//   ikm = X(ce,HE) || X(cs,HE) || X(ce,HS)
//   th  = sha256(b'selka-transcript-v2' + CS + CE + HS + HE)
//   okm = HKDF(SHA256, 64, salt=b'selka-v2', info=th).derive(ikm)
//   commitment = sha256(b'selka-commit' + host_nonce + th)
//   code from sha256(b'selka-pin' + th + client_nonce + host_nonce)[:4] % 1000000
// with host_nonce = bytes(range(0xA0, 0xB0)), client_nonce = bytes(range(0xC0, 0xD0)).
TEST(DeriveSessionKeys, MatchesIndependentlyComputedSchedule) {
  Peers p;
  EXPECT_EQ(hex(p.client_static.public_key), "e52b940ad182cfed595624daaaa892f68f14d52c49ae9016b6ab870e080e8300");
  EXPECT_EQ(hex(p.host_ephemeral.public_key), "8568e018964674c674a0c4e1d0dd1ae761560ae8442c23d5620c900a1fdcf145");
  auto keys = derive_session_keys(p.block(), p.client_static, p.client_ephemeral, Role::Client);
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex(keys->transcript_hash), "e50408f62ff52094de1164c7ac61334acbbeb83b54f1e43c56801923012ef618");
  EXPECT_EQ(hex(keys->client_to_host), "13665b42f4f1c8d5bf1f9c33aa8c0d4f90b5faa4d68e03b60e09310b8e381ea3");
  EXPECT_EQ(hex(keys->host_to_client), "cbd44c37ccb133355f518c41abe319e7ceeae5c91d3b199ef46260021e923837");

  Key16 host_nonce{}, client_nonce{};
  for (std::size_t i = 0; i < 16; ++i) {
    host_nonce[i] = static_cast<uint8_t>(0xA0 + i);
    client_nonce[i] = static_cast<uint8_t>(0xC0 + i);
  }
  EXPECT_EQ(hex(commitment_for(host_nonce, keys->transcript_hash)),
            "eabeb8aa8b34411c16deb114a9c33bdea223ccd98afc6e8050b534925737e294");
  EXPECT_EQ(pairing_code(keys->transcript_hash, client_nonce, host_nonce), "333 348");
}

// A peer that sends a low-order public key (ephemeral or static) would force
// a known product: the derivation refuses instead of running on it.
TEST(DeriveSessionKeys, RefusesLowOrderPeerKeys) {
  const Key32 zero{};
  const Key32 order8 = unhex_array<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  for (const Key32& bad : {zero, order8}) {
    Peers p;
    KeyBlock b = p.block();
    b.host_ephemeral = bad;
    EXPECT_FALSE(derive_session_keys(b, p.client_static, p.client_ephemeral, Role::Client));
    b = p.block();
    b.host_static = bad;
    EXPECT_FALSE(derive_session_keys(b, p.client_static, p.client_ephemeral, Role::Client));
    b = p.block();
    b.client_static = bad;
    EXPECT_FALSE(derive_session_keys(b, p.host_static, p.host_ephemeral, Role::Host));
  }
}

TEST(Labels, HaveTheirFixedLengths) {
  EXPECT_EQ(kTranscriptLabel.size(), 19u);
  EXPECT_EQ(kKeyDerivationSalt.size(), 8u);
  EXPECT_EQ(kCommitmentLabel.size(), 12u);
  EXPECT_EQ(kPairingCodeLabel.size(), 9u);
}
