/*
 * Checks how host:port strings are parsed, the defaults of RfbConfig and its quality lookup, the
 * encoding-name and Latin-1 conversions, the user-facing texts of RfbError, and how I/O error
 * codes map to connect errors. The tests compare results against fixed values, so a changed
 * default, mapping or wording must be changed here too.
 */
#include "vt/rfb/config.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "vt/rfb/error.h"

namespace vt::rfb {
namespace {

TEST(ParseHostPort, Table) {
  struct Row {
    const char* in;
    const char* host;
    uint16_t port;
  };
  // A bad or out-of-range port falls back to 5900 rather than wrapping: "host:65536", "host:-1",
  // "host: 1" and "host:99999999999" all give 5900, while "host:0" keeps 0. A host with several
  // colons and no brackets is taken whole. Brackets are stripped only when closed, so "[fe80::1"
  // stays as written.
  const Row rows[] = {
      {"host", "host", 5900},          {"host:5901", "host", 5901},       {"host:", "host", 5900},
      {":5901", "", 5901},             {"host:+5901", "host", 5901},      {"host:65535", "host", 65535},
      {"host:0", "host", 0},           {"host:65536", "host", 5900},      {"host:-1", "host", 5900},
      {"host:59x", "host", 5900},      {"fe80::1", "fe80::1", 5900},      {"[fe80::1]:5901", "fe80::1", 5901},
      {"[fe80::1]", "fe80::1", 5900},  {"[fe80::1]x", "fe80::1", 5900},   {"[fe80::1", "[fe80::1", 5900},
      {"", "", 5900},                  {"host:+", "host", 5900},          {"host: 1", "host", 5900},
      {"host:99999999999", "host", 5900},
  };
  // The input string is streamed after each failure, so a failing row names itself.
  for (const Row& r : rows) {
    HostPort hp = parse_host_port(r.in);
    EXPECT_EQ(hp.host, r.host) << r.in;
    EXPECT_EQ(hp.port, r.port) << r.in;
  }
}

TEST(RfbConfig, Defaults) {
  RfbConfig c(std::vector<HostPort>{});
  EXPECT_TRUE(c.addresses.empty());
  // Pins both the default encodings and their order.
  EXPECT_EQ(c.encodings, (std::vector<int32_t>{6, 16, 5, 1, 2, 0, -239, -223, -308, -224, -312, -313}));
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(12));
  EXPECT_EQ(c.handshake_timeout, std::chrono::seconds(15));
  EXPECT_TRUE(c.shared);
  EXPECT_TRUE(c.username.empty() && c.password.empty());
  // With no qualities set, any index gives 0.
  EXPECT_EQ(c.quality_for(5), 0);
  c.qualities = {0, 1};
  EXPECT_EQ(c.quality_for(0), 0);
  EXPECT_EQ(c.quality_for(1), 1);
  // An index past the end uses the last entry: with {0, 1}, index 2 gives 1.
  EXPECT_EQ(c.quality_for(2), 1);
  c.qualities.clear();
  EXPECT_EQ(c.quality_for(2), 0);
}

TEST(RfbConfig, EncodingNamesAndLatin1) {
  // Numbers without a known name, including -313 from the default list, print as plain decimal.
  EXPECT_EQ(encoding_name(-313), "-313");
  EXPECT_EQ(encoding_name(7), "7");
  std::vector<int32_t> e = {0, 1, 2, 5, 6, 16};
  EXPECT_EQ(encoding_names(e), (std::vector<std::string>{"Raw", "CopyRect", "RRE", "Hextile", "Zlib", "ZRLE"}));
  // é (U+00E9) fits Latin-1 as 0xE9; € does not and becomes '?' (0x3F).
  EXPECT_EQ(utf8_to_latin1("\u00e9\u20ac"), (std::vector<uint8_t>{0xE9, 0x3F}));
  // CR and LF pass through unchanged, and a four-byte emoji becomes a single '?'.
  EXPECT_EQ(utf8_to_latin1("a\r\nb\U0001F600"), (std::vector<uint8_t>{'a', '\r', '\n', 'b', '?'}));
  // A stray 0xFF and a truncated lead byte 0xC3 each give one '?'.
  EXPECT_EQ(utf8_to_latin1(std::string_view("\xff\xc3", 2)), (std::vector<uint8_t>{'?', '?'}));
  std::vector<uint8_t> b = {0xE9, 'x', 0x80};
  // Each Latin-1 byte becomes the code point of the same value, so 0x80 becomes U+0080.
  EXPECT_EQ(latin1_to_utf8(b), "\u00e9x\u0080");
}

TEST(RfbError, Texts) {
  using E = RfbError;
  EXPECT_EQ(E(E::Closed{}).text(), "The server closed the connection.");
  EXPECT_EQ(E(E::ConnectFailed{RfbConnectError::NotResponding{}}).text(),
            "Connection failed: the computer isn't responding. It may be off, asleep, or on another network.");
  EXPECT_EQ(E(E::ConnectFailed{RfbConnectError::Refused{}}).text(),
            "Connection failed: the computer refused the connection. Make sure Screen Sharing (or the VNC server) is "
            "on and the port is correct.");
  EXPECT_EQ(E(E::ConnectFailed{RfbConnectError::Interrupted{}}).text(),
            "Connection failed: the connection was interrupted.");
  EXPECT_EQ(E(E::ConnectFailed{RfbConnectError::AddressNotFound{}}).text(),
            "Connection failed: address not found. Check the computer's name.");
  EXPECT_EQ(E(E::ConnectFailed{RfbConnectError::Other{"boom"}}).text(), "Connection failed: boom");
  EXPECT_EQ(E(E::UnsupportedVersion{"SSH-2.0"}).text(), "Unsupported protocol version: SSH-2.0");
  EXPECT_EQ(E(E::Refused{"busy"}).text(), "The server refused the connection: busy");
  EXPECT_EQ(E(E::NoSupportedAuth{{5, 16}}).text(), "No supported authentication method (server: [5, 16]).");
  // An empty server list still prints its brackets.
  EXPECT_EQ(E(E::NoSupportedAuth{{}}).text(), "No supported authentication method (server: []).");
  EXPECT_EQ(E(E::NeedsCredentials{CredentialKind::Password}).text(), "The server requires a password.");
  EXPECT_EQ(E(E::NeedsCredentials{CredentialKind::UsernameAndPassword}).text(),
            "The server requires a user name and password.");
  EXPECT_EQ(E(E::AuthFailed{"no"}).text(), "Authentication failed: no");
  EXPECT_EQ(E(E::Protocol{"bad"}).text(), "Protocol error: bad");
  EXPECT_EQ(E(E::UnsupportedEncoding{-7}).text(), "Unsupported encoding: -7");
  EXPECT_EQ(E(E::UnsupportedMessage{200}).text(), "Unsupported server message: 200");
}

TEST(RfbError, FromIo) {
  auto ec = [](int e) { return std::error_code(e, std::generic_category()); };
  EXPECT_TRUE(connect_error_from_io(ec(ECONNREFUSED)).is<RfbConnectError::Refused>());
  // Unreachable-host, network-down, EAGAIN and time-out codes all collapse into NotResponding.
  for (int e : {EHOSTUNREACH, ENETUNREACH, ENETDOWN, EAGAIN, ETIMEDOUT})
    EXPECT_TRUE(connect_error_from_io(ec(e)).is<RfbConnectError::NotResponding>()) << e;
  for (int e : {ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE})
    EXPECT_TRUE(connect_error_from_io(ec(e)).is<RfbConnectError::Interrupted>()) << e;
  // An unexpected EOF counts as Interrupted for a connect error, but the next check maps it to
  // Closed.
  EXPECT_TRUE(connect_error_from_io(unexpected_eof_error()).is<RfbConnectError::Interrupted>());
  // EINTR in the system category has no mapping of its own and becomes Other, still with a
  // non-empty text.
  auto other = connect_error_from_io(std::error_code(EINTR, std::system_category()));
  ASSERT_TRUE(other.is<RfbConnectError::Other>());
  EXPECT_FALSE(other.text().empty());
  EXPECT_EQ(rfb_error_from_io(unexpected_eof_error()), RfbError(RfbError::Closed{}));
  EXPECT_EQ(rfb_error_from_io(ec(ECONNRESET)), RfbError(RfbError::ConnectFailed{RfbConnectError::Interrupted{}}));
  // A failure to spawn is reported as a connect failure of kind Other.
  auto spawn = rfb_error_from_spawn(ec(EAGAIN));
  ASSERT_TRUE(spawn.is<RfbError::ConnectFailed>());
  EXPECT_TRUE(spawn.get_if<RfbError::ConnectFailed>()->error.is<RfbConnectError::Other>());
}

}  // namespace
}  // namespace vt::rfb
