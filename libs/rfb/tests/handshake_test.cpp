// Handshake transcripts: each server stream is fed whole and one byte at a
// time, and both runs must produce the same messages, events and outcome.
#include <gtest/gtest.h>

#include "support/session_support.h"
#include "vt/rfb/auth/sign_in.h"

namespace vt::rfb {
namespace {

using testing::Bytes;
using testing::Wire;

// A fixed 16-byte challenge shared by every VNC Authentication transcript, so the expected client
// reply can be computed in advance.
const Bytes kChallenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The client answer expected for this password against kChallenge, copied into Bytes so it can be
// joined with the other parts of a transcript.
Bytes vnc_answer(std::string_view password) {
  auto r = auth::vnc_auth_response(password, std::span<const uint8_t, 16>(kChallenge.data(), 16));
  return Bytes(r.begin(), r.end());
}

// One server byte stream paired with the exact client output it must provoke and the single
// outcome it must end in: an error or a Connected event.
struct Transcript {
  const char* name;
  // Credentials, sharing flag and pixel format the session is built with; they decide which
  // security type is picked.
  RfbSessionSettings settings;
  Bytes server;
  Bytes client;                          // everything the client must send
  std::optional<RfbError> error;         // the terminal error, if any
  std::optional<RfbServerInfo> info;     // the Connected event, if any
};

// Builds every transcript in one table so a single test can check each of them whole and byte by
// byte.
std::vector<Transcript> transcripts() {
  using testing::handshake_38;
  using testing::settings;
  using testing::setup_messages;
  using E = RfbError;
  // Each banner is used both as server input and as the client's echo; the client answers with the
  // version it settled on, so odd server versions still expect v3 or v8.
  const Bytes v3 = Wire{}.text("RFB 003.003\n"), v7 = Wire{}.text("RFB 003.007\n"), v8 = Wire{}.text("RFB 003.008\n");
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // Expected Connected info: desktop name, negotiated version, screen size and the security type
  // used (1 for None, 2 for VNC Authentication in these rows).
  auto info = [](std::string name, std::string version, uint16_t w, uint16_t h, uint8_t type) {
    return RfbServerInfo{std::move(name), std::move(version), w, h, type};
  };
  // With sharing off the ClientInit byte is 0 instead of 1, which the "not shared" row checks.
  RfbSessionSettings unshared = settings();
  unshared.shared = false;
  // In 3.7 and 3.8 the client echoes one chosen security type byte; in 3.3 the server dictates the
  // type as a u32, so no type byte is sent. A trailing 1 is the shared ClientInit byte. Refusals
  // and failed credentials end the output before ClientInit. The screen rows accept 16384 x 4096
  // and reject larger sizes after ClientInit but before the setup messages.
  std::vector<Transcript> t = {
      {"3.8 None", settings(), handshake_38(800, 600, "desk"), cat({v8, {1, 1}, setup_messages(800, 600)}),
       std::nullopt, info("desk", "3.8", 800, 600, 1)},
      {"3.7 None: no SecurityResult", settings(), Wire{}.raw(v7).u8(1).u8(1).server_init(640, 480, "seven"),
       cat({v7, {1, 1}, setup_messages(640, 480)}), std::nullopt, info("seven", "3.7", 640, 480, 1)},
      {"3.3 None", settings(), Wire{}.raw(v3).u32(1).server_init(1, 2, "three"), cat({v3, {1}, setup_messages(1, 2)}),
       std::nullopt, info("three", "3.3", 1, 2, 1)},
      {"ClientInit not shared", unshared, Wire{}.raw(v3).u32(1).server_init(1, 1, ""),
       cat({v3, {0}, setup_messages(1, 1)}), std::nullopt, info("", "3.3", 1, 1, 1)},
      {"3.8 VNC auth", settings("", "secret"), Wire{}.raw(v8).u8(1).u8(2).raw(kChallenge).u32(0).server_init(4, 4, "v"),
       cat({v8, {2}, vnc_answer("secret"), {1}, setup_messages(4, 4)}), std::nullopt, info("v", "3.8", 4, 4, 2)},
      {"3.3 VNC auth", settings("", "pw"), Wire{}.raw(v3).u32(2).raw(kChallenge).u32(0).server_init(4, 4, "v"),
       cat({v3, vnc_answer("pw"), {1}, setup_messages(4, 4)}), std::nullopt, info("v", "3.3", 4, 4, 2)},
      {"3.3 type 258 is type 2", settings("", "pw"), Wire{}.raw(v3).u32(258).raw(kChallenge).u32(0).server_init(4, 4, ""),
       cat({v3, vnc_answer("pw"), {1}, setup_messages(4, 4)}), std::nullopt, info("", "3.3", 4, 4, 2)},
      {"3.7 wrong password", settings("", "pw"), Wire{}.raw(v7).u8(1).u8(2).raw(kChallenge).u32(1),
       cat({v7, {2}, vnc_answer("pw")}), E::auth_failed("wrong credentials"), std::nullopt},
      {"3.3 wrong password", settings("", "pw"), Wire{}.raw(v3).u32(2).raw(kChallenge).u32(1),
       cat({v3, vnc_answer("pw")}), E::auth_failed("wrong credentials"), std::nullopt},
      {"3.8 wrong password with reason", settings("", "pw"),
       Wire{}.raw(v8).u8(1).u8(2).raw(kChallenge).u32(1).str("Authentication failure"),
       cat({v8, {2}, vnc_answer("pw")}), E::auth_failed("Authentication failure"), std::nullopt},
      // A C terminator (QEMU) or several are not part of the reason; nothing but NULs is no reason at all.
      {"3.8 reason with its C terminator", settings("", "pw"),
       Wire{}.raw(v8).u8(1).u8(2).raw(kChallenge).u32(1).str(std::string_view("Authentication failed\0", 22)),
       cat({v8, {2}, vnc_answer("pw")}), E::auth_failed("Authentication failed"), std::nullopt},
      {"3.8 reason of NULs only", settings("", "pw"),
       Wire{}.raw(v8).u8(1).u8(2).raw(kChallenge).u32(1).str(std::string_view("\0\0\0", 3)),
       cat({v8, {2}, vnc_answer("pw")}), E::auth_failed("wrong credentials"), std::nullopt},
      {"refused with NULs, inner NUL kept", settings(), Wire{}.raw(v8).u8(0).str(std::string_view("busy\0now\0\0", 11)),
       v8, E(E::Refused{std::string("busy\0now", 8)}), std::nullopt},
      {"3.8 refused", settings(), Wire{}.raw(v8).u8(0).str("Too many security failures"), v8,
       E(E::Refused{"Too many security failures"}), std::nullopt},
      {"3.3 refused", settings(), Wire{}.raw(v3).u32(0).str("go away \xff"), v3, E(E::Refused{"go away \uFFFD"}),
       std::nullopt},
      {"reason too long", settings(), Wire{}.raw(v8).u8(0).u32(65537), v8,
       E::protocol("length too large (65537 bytes)"), std::nullopt},
      {"reason length 0xFFFFFFFF", settings(), Wire{}.raw(v3).u32(0).u32(0xFFFFFFFF), v3,
       E::protocol("length too large (4294967295 bytes)"), std::nullopt},
      {"not RFB", settings(), Wire{}.text("SSH-2.0-Open"), {}, E(E::UnsupportedVersion{"SSH-2.0-Open"}), std::nullopt},
      {"major 004", settings(), Wire{}.text("RFB 004.000\n"), {}, E(E::UnsupportedVersion{"RFB 004.000"}), std::nullopt},
      {"no line feed", settings(), Wire{}.text("RFB 003.008 "), {}, E(E::UnsupportedVersion{"RFB 003.008"}),
       std::nullopt},
      {"minor not a number", settings(), Wire{}.text("RFB 003.0x8\n"), {}, E(E::UnsupportedVersion{"RFB 003.0x8"}),
       std::nullopt},
      {"003.889 is 3.8", settings(), Wire{}.text("RFB 003.889\n").u8(1).u8(1).u32(0).server_init(2, 2, "apple"),
       cat({v8, {1, 1}, setup_messages(2, 2)}), std::nullopt, info("apple", "3.8", 2, 2, 1)},
      {"003.005 is 3.3", settings(), Wire{}.text("RFB 003.005\n").u32(1).server_init(2, 2, ""),
       cat({v3, {1}, setup_messages(2, 2)}), std::nullopt, info("", "3.3", 2, 2, 1)},
      {"no supported type", settings("u", "p"), Wire{}.raw(v8).u8(2).u8(16).u8(18), v8,
       E(E::NoSupportedAuth{{16, 18}}), std::nullopt},
      {"[2, 1] without password picks None", settings(), Wire{}.raw(v8).u8(2).u8(2).u8(1).u32(0).server_init(1, 1, ""),
       cat({v8, {1, 1}, setup_messages(1, 1)}), std::nullopt, info("", "3.8", 1, 1, 1)},
      {"[2, 30] without password", settings("user", ""), Wire{}.raw(v8).u8(2).u8(2).u8(30), v8,
       E(E::NeedsCredentials{CredentialKind::Password}), std::nullopt},
      {"[2, 30] without anything", settings(), Wire{}.raw(v8).u8(2).u8(2).u8(30), v8,
       E(E::NeedsCredentials{CredentialKind::Password}), std::nullopt},
      {"[30] without user", settings("", "pw"), Wire{}.raw(v8).u8(1).u8(30), v8,
       E(E::NeedsCredentials{CredentialKind::UsernameAndPassword}), std::nullopt},
      {"3.3 VNC auth without password", settings(), Wire{}.raw(v3).u32(2), v3,
       E(E::NeedsCredentials{CredentialKind::Password}), std::nullopt},
      {"3.3 unknown type", settings(), Wire{}.raw(v3).u32(5), v3, E(E::NoSupportedAuth{{5}}), std::nullopt},
      {"ARD key length 15", settings("u", "p"), Wire{}.raw(v8).u8(1).u8(30).u16(2).u16(15), cat({v8, {30}}),
       E::protocol("ARD key length"), std::nullopt},
      {"ARD key length 1025", settings("u", "p"), Wire{}.raw(v8).u8(1).u8(30).u16(2).u16(1025), cat({v8, {30}}),
       E::protocol("ARD key length"), std::nullopt},
      {"ARD even prime", settings("u", "p"), Wire{}.raw(v8).u8(1).u8(30).u16(2).u16(16).raw(Bytes(32, 0)),
       cat({v8, {30}}), E::protocol("invalid Diffie-Hellman parameters"), std::nullopt},
      {"largest screen", settings(), handshake_38(16384, 4096, ""), cat({v8, {1, 1}, setup_messages(16384, 4096)}),
       std::nullopt, info("", "3.8", 16384, 4096, 1)},
      {"screen too large", settings(), handshake_38(16384, 4097, ""), cat({v8, {1, 1}}),
       E::protocol("implausible screen size (16384\u00d74097)"), std::nullopt},
      {"screen side too large", settings(), handshake_38(16385, 1, ""), cat({v8, {1, 1}}),
       E::protocol("implausible screen size (16385\u00d71)"), std::nullopt},
      {"empty screen", settings(), handshake_38(0, 0, "none"), cat({v8, {1, 1}, setup_messages(0, 0)}), std::nullopt,
       info("none", "3.8", 0, 0, 1)},
      {"huge desktop name", settings(), Wire{}.raw(v3).u32(1).server_init(1, 1, "").bytes, cat({v3, {1}, setup_messages(1, 1)}),
       std::nullopt, info("", "3.3", 1, 1, 1)},
  };
  // The last row gets a name length of 0xFFFFFFFF in place of 0.
  Transcript& huge = t.back();
  // server_init with an empty name ends in the name's u32 length, so the last four bytes are that
  // length, set here to 0xFFFFFFFF.
  std::fill(huge.server.end() - 4, huge.server.end(), 0xFF);
  // The banner and ClientInit are still sent; the setup messages are not, because ServerInit fails
  // on the name length.
  huge.client = cat({v3, {1}});
  huge.error = E::protocol("length too large (4294967295 bytes)");
  huge.info.reset();
  return t;
}

// Each transcript is run in one piece and then in pieces of one byte; the outcomes must match in
// full, which proves every parsing state can resume mid-message.
TEST(Handshake, Transcripts) {
  for (const Transcript& t : transcripts()) {
    SCOPED_TRACE(t.name);
    testing::Outcome whole = testing::run(t.settings, t.server);
    EXPECT_EQ(whole.output, t.client);
    EXPECT_EQ(whole.error, t.error) << (whole.error ? whole.error->text() : "no error");
    std::optional<RfbServerInfo> connected;
    for (const auto& e : whole.events)
      if (auto c = e.get_if<RfbSessionEvent::Connected>()) connected = c->info;
    EXPECT_EQ(connected, t.info);
    // Connected transcripts must end waiting for a server message; for the others the state is
    // compared with itself, so it is left unconstrained.
    EXPECT_EQ(whole.state, t.info ? RfbState::MessageType : whole.state);
    testing::Outcome bytewise = testing::run(t.settings, t.server, 1);
    EXPECT_EQ(bytewise, whole);
  }
}

// The banner is complete only at its line feed, so the client must stay silent for the first 11
// bytes and answer on the 12th.
TEST(Handshake, BannerByteByByteAnswersOnlyAtTheEnd) {
  RfbSession s(testing::settings());
  const std::string banner = "RFB 003.008\n";
  for (std::size_t i = 0; i < banner.size(); ++i) {
    ASSERT_TRUE(s.feed(std::span(reinterpret_cast<const uint8_t*>(banner.data()) + i, 1)));
    EXPECT_EQ(s.has_output(), i == banner.size() - 1) << i;
  }
  EXPECT_EQ(s.minor_version(), 8);
  EXPECT_EQ(s.state(), RfbState::SecurityTypes);
}

// After a fatal error the session ignores new bytes and keeps returning the first error, without
// advancing its state.
TEST(Handshake, FailureIsTerminal) {
  RfbSession s(testing::settings());
  Bytes bad = Wire{}.text("RFB 004.000\n");
  auto first = s.feed(bad);
  ASSERT_FALSE(first);
  Bytes good = testing::handshake_38(1, 1);
  auto again = s.feed(good);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
  EXPECT_EQ(s.state(), RfbState::ProtocolVersion);
  EXPECT_FALSE(s.has_output());
  // Input queued after the failure must produce no output at all.
  s.queue_key(1, true);
  s.queue_pointer(1, 1, 0);
  s.queue_clipboard("x");
  s.set_region(PixelRect{0, 0, 1, 1});
  EXPECT_FALSE(s.has_output());
}

// The stream stops after the security type list, so the session has answered but has not seen
// ServerInit; take_output clears that answer so any later output could only come from the input
// calls.
TEST(Handshake, InputBeforeServerInitQueuesNothing) {
  RfbSession s(testing::settings());
  Bytes part = Wire{}.text("RFB 003.008\n").u8(1).u8(1);
  ASSERT_TRUE(s.feed(part));
  s.take_output();
  s.queue_key(1, true);
  s.queue_pointer(1, 1, 0);
  s.queue_clipboard("x");
  s.set_region(PixelRect{0, 0, 1, 1});
  EXPECT_FALSE(s.has_output());
  // set_region made before ServerInit is not kept either.
  EXPECT_FALSE(s.region());
}

TEST(Handshake, AppleRemoteDesktopAnswerHasTheServerKeySize) {
  // n = 16 with the prime 2^128 - 159 (odd); the answer is 128 + 16 bytes.
  Bytes prime(16, 0xFF);
  // All 0xFF bytes with a last byte of 0x61 make the odd 16-byte prime named above.
  prime.back() = 0x61;
  // After the type list come a generator of 2, a key length of 16, the prime, a 16-byte server
  // public key of 3s and a SecurityResult of 0.
  Bytes server = Wire{}.text("RFB 003.008\n").u8(1).u8(30).u16(2).u16(16).raw(prime).raw(Bytes(16, 3)).u32(0);
  RfbSession s(testing::settings("user", "pass"));
  ASSERT_TRUE(s.feed(server));
  Bytes out = s.take_output();
  // The answer length follows the server's key length, not a fixed size, and after SecurityResult
  // 0 the client has sent ClientInit and waits for ServerInit.
  ASSERT_EQ(out.size(), 12u + 1u + 144u + 1u);  // banner, type, answer, ClientInit
  EXPECT_EQ(out[12], 30);
  EXPECT_EQ(s.state(), RfbState::ServerInit);
  EXPECT_EQ(s.security_type(), 30);
}

}  // namespace
}  // namespace vt::rfb
