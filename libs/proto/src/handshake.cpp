/*
 * Builds and parses the handshake packets that travel unencrypted. Each one starts with the
 * four-byte envelope, whose last byte selects the type, followed by fixed-size keys or nonces and,
 * for Hello, a length-prefixed device name. Encoding dispatches on the HandshakePacket variant.
 * Decoding checks the envelope, switches on the type byte and returns nothing for an unknown type
 * or a short body. A Sealed packet's body is passed through unparsed, for the caller to open.
 */
#include "vt/proto/handshake.h"

#include <type_traits>

#include "vt/base/utf8.h"
#include "vt/proto/envelope.h"

namespace vt::proto {

namespace {

// Reserves size_hint bytes and writes the envelope first, so every branch below only appends its
// body.
WireWriter start(uint8_t type, std::size_t size_hint) {
  WireWriter w(size_hint);
  w.put_bytes(envelope(type));
  return w;
}

}  // namespace

Bytes encode_handshake_packet(const HandshakePacket& packet) {
  return std::visit(
      [](const auto& p) -> Bytes {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Hello>) {
          auto name = base::cut_bytes(p.device_name, kDeviceNameLimit);
          // 69 is the envelope, two 32-byte keys and the length byte: 4 + 32 + 32 + 1.
          auto w = start(kTypeHello, 69 + name.size());
          w.put_bytes(p.static_key).put_bytes(p.ephemeral_key);
          w.put_u8(static_cast<uint8_t>(name.size())).put_bytes(name);
          return w.take();
        } else if constexpr (std::is_same_v<T, HelloReply>) {
          // 101 is 4 + 32 + 32 + 1 + 32: the envelope, two keys, the paired byte and the
          // commitment.
          auto w = start(kTypeHelloReply, 101);
          w.put_bytes(p.host_static_key).put_bytes(p.host_ephemeral_key);
          w.put_u8(p.paired ? 1 : 0).put_bytes(p.commitment);
          return w.take();
        } else if constexpr (std::is_same_v<T, PairingNonce>) {
          return start(kTypePairingNonce, 20).put_bytes(p.nonce).take();
        } else if constexpr (std::is_same_v<T, PairingReveal>) {
          return start(kTypePairingReveal, 20).put_bytes(p.nonce).take();
        } else if constexpr (std::is_same_v<T, Refusal>) {
          return start(kTypeRefusal, 5).put_u8(p.reason).take();
        } else {
          // Fails to compile if HandshakePacket gains an alternative that no branch above handles.
          static_assert(std::is_same_v<T, Sealed>);
          return start(kTypeSealed, kEnvelopeSize + p.body.size()).put_bytes(p.body).take();
        }
      },
      packet);
}

std::optional<HandshakePacket> decode_handshake_packet(std::span<const uint8_t> datagram) {
  if (!has_envelope(datagram)) return std::nullopt;
  WireReader r(datagram, kEnvelopeSize);
  // Byte 3 is the type byte of the envelope.
  switch (datagram[3]) {
    case kTypeHello: {
      auto static_key = r.read_key32();
      auto ephemeral_key = r.read_key32();
      auto n = r.read_u8();
      if (!static_key || !ephemeral_key || !n) return std::nullopt;
      // A length above the limit is accepted as long as the bytes are there.
      auto name = r.take_bytes(*n);
      if (!name) return std::nullopt;
      return Hello{*static_key, *ephemeral_key, base::utf8_lossy(*name)};
    }
    case kTypeHelloReply: {
      auto host_static = r.read_key32();
      auto host_ephemeral = r.read_key32();
      auto paired = r.read_u8();
      auto commitment = r.read_key32();
      if (!host_static || !host_ephemeral || !paired || !commitment) return std::nullopt;
      return HelloReply{*host_static, *host_ephemeral, *paired != 0, *commitment};
    }
    case kTypePairingNonce: {
      auto nonce = r.read_key16();
      if (!nonce) return std::nullopt;
      return PairingNonce{*nonce};
    }
    case kTypePairingReveal: {
      auto nonce = r.read_key16();
      if (!nonce) return std::nullopt;
      return PairingReveal{*nonce};
    }
    case kTypeRefusal: {
      auto reason = r.read_u8();
      if (!reason) return std::nullopt;
      return Refusal{*reason};
    }
    case kTypeSealed: {
      // Everything after the envelope is the sealed body, copied out and possibly empty.
      auto body = r.read_rest();
      return Sealed{Bytes(body.begin(), body.end())};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace vt::proto
