#pragma once
// vt::crypto — the cryptography of a Selka connection.
//
// What a client connection does, in order:
//   1. `generate_keypair()` for a fresh ephemeral key when the connection is
//      made (the static key is this PC's identity). Both keys go out in `Hello`.
//   2. On `HelloReply`: `derive_session_keys(KeyBlock::of(hello, reply),
//      identity, ephemeral, Role::Client)`; absent means the host sent a low-order key: end the
//      connection. Install `ReceiveState{keys.host_to_client}` and start the
//      send counter at 1.
//   3. Every outgoing control message: `seal_datagram(keys.client_to_host,
//      counter++, encoded_message)`.
//   4. Every incoming datagram that `proto::is_sealed_datagram`:
//      `open_datagram(receive_state, datagram after its envelope)`; absent
//      means drop it silently.
//   5. Pairing: on `PairingReveal`, `verify_commitment(host_nonce,
//      keys.transcript_hash, reply.commitment)`, then show
//      `pairing_code(keys.transcript_hash, client_nonce, host_nonce)`.
//
// Everything is pure code over OpenSSL 3 (EVP): no sockets, threads, clocks or
// locks; `open_datagram` changes only the receive state its caller owns.
// The fixed hash labels are in labels.h; the raw primitives in primitives.h.
#include "vt/crypto/keys.h"
#include "vt/crypto/labels.h"
#include "vt/crypto/pairing.h"
#include "vt/crypto/primitives.h"
#include "vt/crypto/seal.h"
#include "vt/crypto/session_keys.h"
