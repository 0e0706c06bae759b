/*
 * Checks handshake packets against their wire layout: a four-byte header (two magic bytes, version
 * 0x02, type) followed by fixed-size bodies. Round trips confirm each variant's size and field
 * offsets, and a table lists datagrams that must not decode. Further cases pin down what the
 * decoder tolerates: extra bytes, non-canonical flag bytes, bad UTF-8 and over-long names. The
 * last test shows the encoder cutting device names at 64 bytes, even inside a character.
 */
#include "vt/proto/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vt/proto/envelope.h"

using namespace vt::proto;

namespace {

// Bytes count up from first, wrapping at 256, so the last byte of key32(0x80) is 0x80 + 31, as the
// offsets test checks.
Key32 key32(uint8_t first) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}
Key16 key16(uint8_t first) {
  Key16 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// Joins spans in order. Keys and Bytes both convert to spans, so they can be mixed freely.
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes one(uint8_t b) { return Bytes{b}; }
// The length byte n is independent of the name, so tests can build Hello bodies whose length does
// not match the name.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A Hello body (everything after the envelope) with a given length byte and name bytes.
Bytes hello_body(uint8_t n, std::string_view name) { return concat({key32(1), key32(100), one(n), text(name)}); }
// Prepends the magic bytes with a chosen version and type, so tests can build wrong versions and
// unknown types.
Bytes with_envelope(uint8_t version, uint8_t type, const Bytes& body) {
  return concat({Bytes{0x53, 0x45, version, type}, body});
}

}  // namespace

// Every variant survives encode -> decode and has its fixed wire size.
TEST(HandshakePacket, RoundTripsEveryVariantAtItsWireSize) {
  struct Case {
    HandshakePacket packet;
    std::size_t size;
    uint8_t type;
  };
  // Sizes follow from the bodies. A Hello is 4 + 32 + 32 + 1 = 69 bytes plus the name, and a
  // HelloReply 69 + 32 = 101. A nonce or reveal is 4 + 16 = 20, a refusal 5, and a sealed packet 4
  // plus its body.
  const std::vector<Case> cases = {
      {Hello{key32(1), key32(2), "Studio iMac"}, 69 + 11, 0x20},
      {Hello{key32(1), key32(2), ""}, 69, 0x20},
      {HelloReply{key32(3), key32(4), true, key32(5)}, 101, 0x21},
      {HelloReply{key32(3), key32(4), false, key32(5)}, 101, 0x21},
      {PairingNonce{key16(6)}, 20, 0x22},
      {PairingReveal{key16(7)}, 20, 0x23},
      {Refusal{1}, 5, 0x24},
      {Refusal{0xFF}, 5, 0x24},
      {Sealed{Bytes{1, 2, 3}}, 7, 0x30},
      {Sealed{}, 4, 0x30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet.index());
    auto bytes = encode_handshake_packet(c.packet);
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[0], 0x53);
    EXPECT_EQ(bytes[1], 0x45);
    EXPECT_EQ(bytes[2], 0x02);
    EXPECT_EQ(bytes[3], c.type);
    auto decoded = decode_handshake_packet(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.packet);
  }
}

// Field offsets as the host reads them.
TEST(HandshakePacket, FieldsSitAtTheirWireOffsets) {
  // In a Hello, the static key starts at 4, the ephemeral key at 36, the name length at 68 and the
  // name at 69.
  auto hello = encode_handshake_packet(Hello{key32(0x10), key32(0x40), "ab"});
  const Key32 s = key32(0x10), e = key32(0x40);
  EXPECT_TRUE(std::equal(s.begin(), s.end(), hello.begin() + 4));
  EXPECT_TRUE(std::equal(e.begin(), e.end(), hello.begin() + 36));
  EXPECT_EQ(hello[68], 2);
  EXPECT_EQ(hello[69], 'a');

  // In a HelloReply, the paired byte sits at 68 and the commitment runs from 69 to 100.
  auto reply = encode_handshake_packet(HelloReply{key32(0x10), key32(0x40), true, key32(0x80)});
  EXPECT_EQ(reply[4], 0x10);
  EXPECT_EQ(reply[36], 0x40);
  EXPECT_EQ(reply[68], 1);
  EXPECT_EQ(reply[69], 0x80);
  EXPECT_EQ(reply[100], 0x80 + 31);
}

TEST(HandshakePacket, DecodesTheseToNothing) {
  const Bytes valid_hello_body = hello_body(3, "Mac");
  auto reply = encode_handshake_packet(HelloReply{key32(3), key32(4), true, key32(5)});
  struct Case {
    const char* what;
    Bytes datagram;
  };
  // Each case is at least one byte short, has a wrong header, or carries a type outside the
  // handshake range. Examples are length 4 with three name bytes, and a 100-byte reply one short
  // of 101. Control types are rejected even when enough bytes follow.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {0x53, 0x45, 0x02}},
      {"wrong magic", concat({Bytes{0x53, 0x46, 0x02, 0x20}, valid_hello_body})},
      {"wrong version", with_envelope(0x01, 0x20, valid_hello_body)},
      {"version 3", with_envelope(0x03, 0x24, one(1))},
      {"hello name runs past the end", with_envelope(0x02, 0x20, hello_body(4, "Mac"))},
      {"hello without length byte", with_envelope(0x02, 0x20, concat({key32(1), key32(2)}))},
      {"hello missing ephemeral key half", with_envelope(0x02, 0x20, concat({key32(1), key16(2)}))},
      {"hello reply of 100 bytes", Bytes(reply.begin(), reply.end() - 1)},
      {"pairing nonce of 15 bytes", with_envelope(0x02, 0x22, Bytes(15, 7))},
      {"pairing reveal of 0 bytes", with_envelope(0x02, 0x23, {})},
      {"refusal of exactly 4 bytes", with_envelope(0x02, 0x24, {})},
      {"input batch in the clear", with_envelope(0x02, 0x07, Bytes(20, 0))},
      {"control type 0x01 in the clear", with_envelope(0x02, 0x01, Bytes(40, 0))},
      {"control type 0x1E in the clear", with_envelope(0x02, 0x1E, Bytes(40, 0))},
      {"type 0x00", with_envelope(0x02, 0x00, Bytes(40, 0))},
      {"type 0x1F", with_envelope(0x02, 0x1F, Bytes(40, 0))},
      {"type 0x25", with_envelope(0x02, 0x25, Bytes(120, 0))},
      {"type 0x2F", with_envelope(0x02, 0x2F, Bytes(120, 0))},
      {"type 0x31", with_envelope(0x02, 0x31, Bytes(120, 0))},
      {"type 0xFF", with_envelope(0x02, 0xFF, Bytes(120, 0))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_handshake_packet(c.datagram)) << c.what;
  }
}

TEST(HandshakePacket, LenientDecodingCases) {
  // n = 0: empty device name.
  auto h = decode_handshake_packet(with_envelope(0x02, 0x20, hello_body(0, "")));
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<Hello>(*h).device_name, "");

  // A length byte above 64 is accepted when the bytes are there.
  std::string long_name(100, 'x');
  h = decode_handshake_packet(with_envelope(0x02, 0x20, hello_body(100, long_name)));
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<Hello>(*h).device_name, long_name);

  // Invalid UTF-8 in a name becomes U+FFFD; never a rejection.
  h = decode_handshake_packet(with_envelope(0x02, 0x20, hello_body(3, "a\xFF" "b")));
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<Hello>(*h).device_name, "a\xEF\xBF\xBD" "b");

  // Paired byte 0x07 reads as paired and is re-encoded as 0x01.
  auto reply = encode_handshake_packet(HelloReply{key32(3), key32(4), true, key32(5)});
  // Offset 68 is the paired byte, and any non-zero value reads as paired.
  reply[68] = 0x07;
  auto r = decode_handshake_packet(reply);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<HelloReply>(*r).paired);
  EXPECT_EQ(encode_handshake_packet(*r)[68], 0x01);

  // A 120-byte HelloReply decodes; the last 19 bytes are ignored.
  auto longer = reply;
  // Adds 120 - 101 = 19 extra bytes of 0xEE.
  longer.resize(120, 0xEE);
  auto lr = decode_handshake_packet(longer);
  ASSERT_TRUE(lr);
  EXPECT_EQ(std::get<HelloReply>(*lr).commitment, key32(5));

  // Trailing bytes after nonces and refusal reasons are ignored too.
  auto n = decode_handshake_packet(with_envelope(0x02, 0x22, concat({key16(9), Bytes{1, 2}})));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<PairingNonce>(*n).nonce, key16(9));
  auto refusal = decode_handshake_packet(with_envelope(0x02, 0x24, Bytes{1, 9, 9}));
  ASSERT_TRUE(refusal);
  // Reason 1 reads as declined and reason 2 does not.
  EXPECT_TRUE(std::get<Refusal>(*refusal).declined());
  auto off = decode_handshake_packet(with_envelope(0x02, 0x24, Bytes{2}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(std::get<Refusal>(*off).declined());

  // "SE" 2 0x30 alone is a sealed packet with an empty body.
  auto s = decode_handshake_packet(Bytes{0x53, 0x45, 0x02, 0x30});
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::get<Sealed>(*s).body.empty());
  // The header alone is a sealed packet with an empty body.
  EXPECT_TRUE(is_sealed_datagram(Bytes{0x53, 0x45, 0x02, 0x30}));
}

TEST(HandshakePacket, DeviceNameIsCutAtByte64) {
  // 70 ASCII bytes: n = 64, 133 bytes in all.
  auto bytes = encode_handshake_packet(Hello{key32(1), key32(2), std::string(70, 'n')});
  // The total is 69 + 64 = 133, and the length byte holds 64 although 70 bytes were given.
  ASSERT_EQ(bytes.size(), 133u);
  EXPECT_EQ(bytes[68], 64);
  EXPECT_EQ(std::get<Hello>(*decode_handshake_packet(bytes)).device_name, std::string(64, 'n'));

  // Byte 64 falls inside a two-byte character: 63 ASCII bytes, then "é" (C3 A9), then more.
  std::string name = std::string(63, 'a') + "\xC3\xA9" + "zzzz";
  bytes = encode_handshake_packet(Hello{key32(1), key32(2), name});
  ASSERT_EQ(bytes.size(), 133u);
  EXPECT_EQ(bytes[68], 64);
  // Offset 68 + 64 = 132 holds the lead byte of the two-byte character. Decoding turns that lone
  // lead byte into U+FFFD.
  EXPECT_EQ(bytes[132], 0xC3);
  EXPECT_EQ(std::get<Hello>(*decode_handshake_packet(bytes)).device_name, std::string(63, 'a') + "\xEF\xBF\xBD");
}
