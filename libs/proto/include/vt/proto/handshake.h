#pragma once
// The Selka handshake packets: the datagrams that travel in the clear before
// (and around) the sealed session.
//
//   client -> host   Hello          identity and ephemeral keys, device name
//   host -> client   HelloReply     host keys, paired flag, pairing-nonce commitment
//   client -> host   PairingNonce   the client's pairing nonce
//   host -> client   PairingReveal  the host's pairing nonce (opens the commitment)
//   host -> client   Refusal        the host declined or does not accept connections
//   both             Sealed         everything after the handshake (see vt/crypto/seal.h)
//
// Every datagram starts with the four-byte envelope of envelope.h. A receiver
// sorts a datagram first: one that `is_sealed_datagram` goes, without its
// envelope, to `vt::crypto::open_datagram`; every other datagram goes to
// `decode_handshake_packet`. Control-message types (0x01..0x1E) are never
// accepted in the clear because this decoder does not know them.
//
// Pure functions, no state; safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "vt/proto/wire.h"

namespace vt::proto {

// Longest device name a `Hello` carries, in bytes; the encoder cuts there
// (possibly inside a character). The length travels in one byte.
inline constexpr std::size_t kDeviceNameLimit = 64;

// `Hello`, client to host: 69 + n bytes.
struct Hello {
  Key32 static_key{};     // the client's X25519 identity public key
  Key32 ephemeral_key{};  // fresh X25519 public key of this connection
  std::string device_name;  // UTF-8; decoded leniently (invalid bytes become U+FFFD)
  friend bool operator==(const Hello&, const Hello&) = default;
};

// `HelloReply`, host to client: exactly 101 bytes (longer ones are accepted,
// the tail ignored).
struct HelloReply {
  Key32 host_static_key{};
  Key32 host_ephemeral_key{};
  bool paired = false;  // the host holds this client as paired (any non-zero byte; encoded as 1)
  Key32 commitment{};   // commitment to the host's pairing nonce (vt::crypto::verify_commitment)
  friend bool operator==(const HelloReply&, const HelloReply&) = default;
};

// `PairingNonce`, client to host: the client's 16-byte pairing nonce.
struct PairingNonce {
  Key16 nonce{};
  friend bool operator==(const PairingNonce&, const PairingNonce&) = default;
};

// `PairingReveal`, host to client: the host's 16-byte pairing nonce.
struct PairingReveal {
  Key16 nonce{};
  friend bool operator==(const PairingReveal&, const PairingReveal&) = default;
};

// Reason byte of a `Refusal`: 1 is this value; every other value means the
// host does not accept connections (sharing is off).
inline constexpr uint8_t kRefusalDeclined = 1;

// `Refusal`, host to client: exactly 5 bytes.
struct Refusal {
  uint8_t reason = 0;
  bool declined() const { return reason == kRefusalDeclined; }
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// `Sealed`, both directions: the body is every byte after the envelope
// (counter, ciphertext, tag), possibly none.
struct Sealed {
  Bytes body;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

using HandshakePacket = std::variant<Hello, HelloReply, PairingNonce, PairingReveal, Refusal, Sealed>;

// The datagram bytes of `packet`: envelope with the variant's type byte, then
// its fields in wire order. A `Hello` device name is cut at `kDeviceNameLimit`
// bytes; the paired flag is written as 0 or 1. Never fails.
Bytes encode_handshake_packet(const HandshakePacket& packet);

// The handshake packet in `datagram`, or nothing when it is none (short,
// wrong magic or version, unknown type, a field cut short). Bytes after the
// last field are ignored. Never throws; the caller drops an absent result
// without reply.
std::optional<HandshakePacket> decode_handshake_packet(std::span<const uint8_t> datagram);

}  // namespace vt::proto
