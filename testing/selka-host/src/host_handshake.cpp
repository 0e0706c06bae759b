/*
 * Plays the host side of the handshake for tests: receive() sorts each datagram into sealed
 * traffic, a Hello or a PairingNonce, and returns any encoded answers. A new Hello derives fresh
 * session keys and resets the per-connection state, and its reply commits to the host nonce. The
 * nonce is shown later by pairing_reveal(). Sealed datagrams are opened with the client-to-host
 * key, and their decoded messages queue in messages_. Options can refuse, announce another static
 * key, force the paired flag or show a wrong nonce.
 */
#include "vt/selka_host/host_handshake.h"

#include <stdexcept>
#include <utility>

#include "vt/base/random.h"
#include "vt/crypto/pairing.h"
#include "vt/proto/envelope.h"

namespace vt::selka_host {

HostHandshake::HostHandshake(HostOptions options) : options_(std::move(options)) {}

std::vector<Bytes> HostHandshake::receive(std::span<const uint8_t> datagram) {
  if (proto::is_sealed_datagram(datagram)) {
    // A sealed datagram never gets a direct reply; the envelope header is skipped and its message
    // is only queued.
    on_sealed(datagram.subspan(proto::kEnvelopeSize));
    return {};
  }
  auto packet = proto::decode_handshake_packet(datagram);
  if (!packet) return {};
  if (const auto* hello = std::get_if<proto::Hello>(&*packet)) return on_hello(*hello);
  if (const auto* nonce = std::get_if<proto::PairingNonce>(&*packet)) return on_pairing_nonce(*nonce);
  // Host-to-client packets arriving at the host are ignored.
  return {};
}

std::vector<Bytes> HostHandshake::on_hello(const proto::Hello& hello) {
  ++hellos_;
  // A refused Hello changes no session state.
  if (options_.refuse_with) return {refusal(*options_.refuse_with)};

  // A retransmitted Hello with both keys unchanged gets the cached reply byte for byte, so the
  // ephemeral key, nonce and commitment the client may already hold stay valid.
  bool same_connection = hello_ && hello_->static_key == hello.static_key &&
                         hello_->ephemeral_key == hello.ephemeral_key && last_reply_;
  if (same_connection) return {*last_reply_};

  // A new connection of the client: fresh host ephemeral key and nonce.
  auto ephemeral = crypto::generate_keypair();
  if (!ephemeral) throw std::runtime_error("system randomness");
  Key16 nonce{};
  if (!base::fill_random(nonce)) throw std::runtime_error("system randomness");

  const Key32 announced = options_.claimed_static_key.value_or(options_.identity.public_key);
  crypto::KeyBlock block{hello.static_key, hello.ephemeral_key, announced, ephemeral->public_key};
  auto keys = crypto::derive_session_keys(block, options_.identity, *ephemeral, crypto::Role::Host);
  // On failure the previous connection's state stays in place.
  if (!keys) return {};  // a client with a low-order key gets no answer

  // All connection state is replaced together, and only after derivation succeeds; clearing the
  // client nonce keeps pairing_code from mixing an old nonce with new keys.
  hello_ = hello;
  ephemeral_ = *ephemeral;
  host_nonce_ = nonce;
  client_nonce_.reset();
  keys_ = *keys;
  receive_ = crypto::ReceiveState{keys->client_to_host, {}};
  send_counter_ = 0;
  phase_ = HostPhase::Replied;

  // paired_flag, when set, overrides the real membership of paired_clients.
  bool paired = options_.paired_flag.value_or(options_.paired_clients.contains(hello.static_key));
  proto::HelloReply reply{announced, ephemeral_.public_key, paired,
                          crypto::commitment_for(host_nonce_, keys_->transcript_hash)};
  last_reply_ = proto::encode_handshake_packet(reply);
  return {*last_reply_};
}

std::vector<Bytes> HostHandshake::on_pairing_nonce(const proto::PairingNonce& nonce) {
  ++pairing_nonces_;
  // A nonce before any Hello is counted but ignored.
  if (!keys_) return {};
  // The first nonce of a connection counts; repeats only ask for the reveal again.
  if (!client_nonce_) client_nonce_ = nonce.nonce;
  if (!options_.reveal_on_nonce) return {};
  auto reveal = pairing_reveal();
  if (!reveal) return {};
  return {*reveal};
}

std::optional<Bytes> HostHandshake::pairing_reveal() {
  if (!keys_ || !client_nonce_) return std::nullopt;
  Key16 shown = host_nonce_;
  // Only the shown copy is altered (lowest bit of the first byte); host_nonce_, and with it
  // pairing_code, keep the real value.
  if (options_.reveal == RevealMode::Wrong) shown[0] ^= 0x01;
  // Only Replied advances, so a later Paired or Declined phase is not pulled back.
  if (phase_ == HostPhase::Replied) phase_ = HostPhase::Revealed;
  return proto::encode_handshake_packet(proto::PairingReveal{shown});
}

std::optional<std::string> HostHandshake::pairing_code() const {
  if (!keys_ || !client_nonce_) return std::nullopt;
  return crypto::pairing_code(keys_->transcript_hash, *client_nonce_, host_nonce_);
}

Bytes HostHandshake::refusal(uint8_t reason) const { return proto::encode_handshake_packet(proto::Refusal{reason}); }

std::optional<Bytes> HostHandshake::seal(const proto::ControlMessage& message) {
  return seal_raw(proto::encode_message(message));
}

std::optional<Bytes> HostHandshake::seal_raw(std::span<const uint8_t> plaintext) {
  if (!keys_) return std::nullopt;
  // Pre-increment: the first sealed datagram of a connection uses counter 1, since each new Hello
  // resets it to 0.
  ++send_counter_;
  return crypto::seal_datagram(keys_->host_to_client, send_counter_, plaintext);
}

std::optional<Bytes> HostHandshake::pairing_answer(bool allowed) {
  auto sealed = seal(proto::PairingAnswer{allowed});
  if (!sealed) return std::nullopt;
  // The phase changes only when sealing succeeded; an allowed client is remembered, so its next
  // Hello reports paired.
  phase_ = allowed ? HostPhase::Paired : HostPhase::Declined;
  if (allowed && hello_) options_.paired_clients.insert(hello_->static_key);
  return sealed;
}

void HostHandshake::on_sealed(std::span<const uint8_t> body) {
  // Before any Hello there is no receive key; every failure path below counts as a dropped
  // datagram.
  if (!receive_) {
    ++sealed_dropped_;
    return;
  }
  auto plaintext = crypto::open_datagram(*receive_, body);
  if (!plaintext) {
    ++sealed_dropped_;
    return;
  }
  auto message = proto::decode_message(*plaintext);
  if (!message) {
    ++sealed_dropped_;
    return;
  }
  messages_.push_back(std::move(*message));
}

}  // namespace vt::selka_host
