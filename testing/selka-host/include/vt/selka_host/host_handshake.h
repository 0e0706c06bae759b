#pragma once
// The Selka test host, handshake side: what a host does with one client's
// handshake, as a passive object that tests drive in memory (datagrams in,
// datagrams out; no socket, thread or clock).
//
//   client Hello          -> HelloReply (host keys, paired flag, commitment to
//                            the host's pairing nonce), or Refusal when the
//                            host is set to refuse
//   client PairingNonce   -> PairingReveal (the committed nonce, or a wrong one)
//   host user's answer    -> PairingAnswer, sealed (`pairing_answer`)
//   client Sealed         -> opened and decoded into `messages()`
//
// A repeated `Hello` with the same ephemeral key is answered with the same
// reply; a `Hello` with a new ephemeral key starts the handshake afresh (a new
// connection of the client). The host derives its keys with the host role and
// computes the pairing code on its own, so a test can compare both screens.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vt/crypto/keys.h"
#include "vt/crypto/seal.h"
#include "vt/crypto/session_keys.h"
#include "vt/proto/handshake.h"
#include "vt/proto/messages.h"
#include "vt/proto/wire.h"

namespace vt::selka_host {

using proto::Bytes;
using proto::Key16;
using proto::Key32;

// How the host opens its commitment when the client sends its nonce.
enum class RevealMode : uint8_t {
  Committed,  // the nonce it committed to
  Wrong,      // another nonce (what interference on the path would look like)
};

struct HostOptions {
  crypto::KeyPair identity;  // the host's static key pair
  // The static key announced in `HelloReply` when it is not the identity's own
  // (an impostor: it cannot derive the keys that go with the announced key).
  std::optional<Key32> claimed_static_key;
  // Client static keys the host holds as paired; `HelloReply` says paired for them.
  std::set<Key32> paired_clients;
  // Overrides the paired flag of `HelloReply` whatever `paired_clients` says.
  std::optional<bool> paired_flag;
  RevealMode reveal = RevealMode::Committed;
  // Answer `PairingNonce` with `PairingReveal` at once (else call `pairing_reveal`).
  bool reveal_on_nonce = true;
  // Answer every `Hello` with a `Refusal` carrying this reason instead of a reply.
  std::optional<uint8_t> refuse_with;
};

enum class HostPhase : uint8_t {
  WaitingForHello,  // nothing from the client yet
  Replied,          // `HelloReply` sent
  Revealed,         // `PairingReveal` sent; the codes are being compared
  Paired,           // the host user said yes
  Declined,         // the host user said no
};

class HostHandshake {
 public:
  explicit HostHandshake(HostOptions options);

  // One datagram from the client; returns what the host sends back, in order.
  std::vector<Bytes> receive(std::span<const uint8_t> datagram);

  // Host-initiated packets of the current handshake.
  Bytes refusal(uint8_t reason) const;
  // The `PairingReveal` (as set by `RevealMode`); none before the client's nonce came.
  std::optional<Bytes> pairing_reveal();
  // The host user's answer, sealed; none before keys exist. Yes adds the client to the paired set.
  std::optional<Bytes> pairing_answer(bool allowed);
  // Any control message sealed under the host's key; none before keys exist.
  std::optional<Bytes> seal(const proto::ControlMessage& message);
  // Any plaintext sealed as it stands (for malformed messages); none before keys exist.
  std::optional<Bytes> seal_raw(std::span<const uint8_t> plaintext);
  // The last `HelloReply` sent (to replay it).
  const std::optional<Bytes>& last_reply() const { return last_reply_; }

  HostPhase phase() const { return phase_; }
  const std::optional<proto::Hello>& hello() const { return hello_; }
  const std::optional<Key16>& client_nonce() const { return client_nonce_; }
  const Key16& host_nonce() const { return host_nonce_; }
  const std::optional<crypto::SessionKeys>& keys() const { return keys_; }
  // The code the host shows: from the transcript and both nonces; none before the client's nonce.
  std::optional<std::string> pairing_code() const;
  // Control messages opened from the client's sealed datagrams, in arrival order.
  const std::vector<proto::ControlMessage>& messages() const { return messages_; }
  // Counts of what arrived.
  int hellos() const { return hellos_; }
  int pairing_nonces() const { return pairing_nonces_; }
  int sealed_dropped() const { return sealed_dropped_; }
  const std::set<Key32>& paired_clients() const { return options_.paired_clients; }
  const HostOptions& options() const { return options_; }

 private:
  std::vector<Bytes> on_hello(const proto::Hello& hello);
  std::vector<Bytes> on_pairing_nonce(const proto::PairingNonce& nonce);
  void on_sealed(std::span<const uint8_t> body);

  HostOptions options_;
  HostPhase phase_ = HostPhase::WaitingForHello;
  std::optional<proto::Hello> hello_;
  crypto::KeyPair ephemeral_;
  Key16 host_nonce_{};
  std::optional<Key16> client_nonce_;
  std::optional<crypto::SessionKeys> keys_;
  std::optional<crypto::ReceiveState> receive_;
  uint64_t send_counter_ = 0;
  std::optional<Bytes> last_reply_;
  std::vector<proto::ControlMessage> messages_;
  int hellos_ = 0;
  int pairing_nonces_ = 0;
  int sealed_dropped_ = 0;
};

}  // namespace vt::selka_host
