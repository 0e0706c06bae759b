// A whole handshake between two in-memory peers, through the wire encoding:
// Hello, HelloReply with a commitment, pairing nonces, the code on both
// sides, then sealed control messages both ways.
#include <gtest/gtest.h>

#include "vt/crypto/crypto.h"
#include "vt/proto/envelope.h"
#include "vt/proto/handshake.h"

using namespace vt::crypto;
namespace proto = vt::proto;

namespace {

template <typename T>
T through_wire(const T& packet) {
  auto decoded = proto::decode_handshake_packet(proto::encode_handshake_packet(packet));
  EXPECT_TRUE(decoded);
  return std::get<T>(*decoded);
}

Key16 test_nonce() {
  // Distinct fixed nonces (the keys are the random part of this test).
  static uint8_t next = 1;
  Key16 n;
  n.fill(next++);
  return n;
}

}  // namespace

TEST(HandshakeFlow, PeersAgreeOnKeysCodeAndSealedTraffic) {
  const KeyPair client_identity = *generate_keypair();
  const KeyPair client_ephemeral = *generate_keypair();
  const KeyPair host_identity = *generate_keypair();
  const KeyPair host_ephemeral = *generate_keypair();

  // Client -> host: Hello.
  const proto::Hello hello_sent{client_identity.public_key, client_ephemeral.public_key, "Büro-PC"};
  const proto::Hello hello_at_host = through_wire(hello_sent);

  // The host derives first (it needs the transcript for its commitment).
  const Key16 host_nonce = test_nonce();
  proto::HelloReply reply{host_identity.public_key, host_ephemeral.public_key, false, {}};
  const auto host_keys =
      derive_session_keys(KeyBlock::of(hello_at_host, reply), host_identity, host_ephemeral, Role::Host);
  ASSERT_TRUE(host_keys);
  reply.commitment = commitment_for(host_nonce, host_keys->transcript_hash);

  // Host -> client: HelloReply; the client derives with the keys it sent.
  const proto::HelloReply reply_at_client = through_wire(reply);
  const auto client_keys = derive_session_keys(KeyBlock::of(hello_sent, reply_at_client), client_identity,
                                               client_ephemeral, Role::Client);
  ASSERT_TRUE(client_keys);
  EXPECT_EQ(*client_keys, *host_keys);

  // Pairing: client nonce out, host nonce revealed, same code on both screens.
  const Key16 client_nonce = test_nonce();
  const auto nonce_at_host = through_wire(proto::PairingNonce{client_nonce});
  const auto reveal_at_client = through_wire(proto::PairingReveal{host_nonce});
  EXPECT_TRUE(verify_commitment(reveal_at_client.nonce, client_keys->transcript_hash, reply_at_client.commitment));
  EXPECT_EQ(pairing_code(client_keys->transcript_hash, client_nonce, reveal_at_client.nonce),
            pairing_code(host_keys->transcript_hash, nonce_at_host.nonce, host_nonce));

  // A host that changes its nonce after seeing the client's is caught.
  Key16 swapped = host_nonce;
  swapped[0] ^= 1;
  EXPECT_FALSE(verify_commitment(swapped, client_keys->transcript_hash, reply_at_client.commitment));

  // Sealed traffic both ways, sorted as a receiver sorts datagrams.
  ReceiveState host_rx{host_keys->receive_key(Role::Host), {}};
  ReceiveState client_rx{client_keys->receive_key(Role::Client), {}};
  const proto::Bytes ping = {0x53, 0x45, 0x02, 0x19};
  for (uint64_t counter = 1; counter <= 3; ++counter) {
    const auto up = seal_datagram(client_keys->send_key(Role::Client), counter, ping);
    ASSERT_TRUE(proto::is_sealed_datagram(up));
    EXPECT_EQ(open_datagram(host_rx, std::span(up).subspan(proto::kEnvelopeSize)), ping);
    const auto down = seal_datagram(host_keys->send_key(Role::Host), counter, ping);
    EXPECT_EQ(open_datagram(client_rx, std::span(down).subspan(proto::kEnvelopeSize)), ping);
  }
}
