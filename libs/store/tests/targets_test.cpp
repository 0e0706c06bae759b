/*
 * Tests the helpers that turn a saved Computer into connection targets. These cover parsing a host
 * with an optional port, ordered candidate endpoints for the selka and VNC paths, and session
 * quality order. They also cover hex host keys, platform parsing with its effect on
 * swap_control_command, and the completeness check. studio() has a typed host with port 5901, plus
 * a local and a tailscale address.
 */
#include "vt/store/targets.h"

#include <gtest/gtest.h>

using namespace vt::store;

namespace {

Computer studio() {
  Computer c = new_computer("Studio", "studio.local:5901");
  c.local_address = "192.168.1.20";
  c.tailscale_address = "100.101.102.103";
  return c;
}

}  // namespace

// Whitespace is trimmed and brackets around an IPv6 host are removed. An unbracketed host with
// several colons stays whole, and a non-numeric suffix keeps the whole text as the host. A numeric
// suffix with a leading zero or a sign is dropped without becoming a port. Blank text, including a
// no-break space, gives nullopt.
TEST(Targets, SplitOptionalPortTable) {
  struct Case {
    std::string_view text;
    std::optional<OptionalPort> want;
  };
  const Case cases[] = {
      {"mac.local", OptionalPort{"mac.local", std::nullopt}},
      {" mac.local:5901 ", OptionalPort{"mac.local", 5901}},
      {"[fe80::1]:5901", OptionalPort{"fe80::1", 5901}},
      {"[fe80::1]", OptionalPort{"fe80::1", std::nullopt}},
      {"fe80::1", OptionalPort{"fe80::1", std::nullopt}},
      {"fe80::5960", OptionalPort{"fe80::5960", std::nullopt}},
      {"mac.local:05901", OptionalPort{"mac.local", std::nullopt}},
      {"mac.local:+5901", OptionalPort{"mac.local", std::nullopt}},
      {"mac.local:0", OptionalPort{"mac.local", 0}},
      {"mac.local:x", OptionalPort{"mac.local:x", std::nullopt}},
      {"a:b:5901", OptionalPort{"a:b:5901", std::nullopt}},
      {"", std::nullopt},
      {" \t\xC2\xA0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_optional_port(c.text), c.want) << c.text;
}

TEST(Targets, CandidateLists) {
  Computer c = studio();
  // selka endpoints always use port 5960 in the order typed host, local address, tailscale
  // address, and the typed port 5901 is replaced.
  EXPECT_EQ(selka_endpoints(c, std::nullopt),
            (std::vector<std::string>{"studio.local:5960", "192.168.1.20:5960", "100.101.102.103:5960"}));
  // VNC endpoints keep the typed port and use 5900 otherwise. The local address appears only once
  // bonjour_name is set.
  EXPECT_EQ(vnc_endpoints(c, std::nullopt),
            (std::vector<HostPort>{{"studio.local", 5901}, {"100.101.102.103", 5900}}));
  c.bonjour_name = "Studio";
  EXPECT_EQ(vnc_endpoints(c, std::nullopt),
            (std::vector<HostPort>{{"studio.local", 5901}, {"192.168.1.20", 5900}, {"100.101.102.103", 5900}}));

  // A discovery candidate differing only in case stays first; the typed one is skipped.
  Computer typed = new_computer("S", "studio.local");
  // A discovered candidate goes first, and a later one equal to it ignoring case is dropped.
  EXPECT_EQ(selka_endpoints(typed, std::string("Studio.local:5960")), (std::vector<std::string>{"Studio.local:5960"}));
  EXPECT_EQ(vnc_endpoints(typed, HostPort{"STUDIO.local", 5900}), (std::vector<HostPort>{{"STUDIO.local", 5900}}));
  // An empty discovered host is ignored, and the typed host gets 5900 because it has no port.
  EXPECT_EQ(vnc_endpoints(typed, HostPort{"", 5900}), (std::vector<HostPort>{{"studio.local", 5900}}));

  Computer v6 = new_computer("v6", "fe80::1");
  // An IPv6 host is bracketed in the selka string form.
  EXPECT_EQ(selka_endpoints(v6, std::nullopt), (std::vector<std::string>{"[fe80::1]:5960"}));
  v6.host = "[fe80::1]:5901";
  EXPECT_EQ(vnc_endpoints(v6, std::nullopt), (std::vector<HostPort>{{"fe80::1", 5901}}));
  EXPECT_EQ(selka_endpoints(v6, std::nullopt), (std::vector<std::string>{"[fe80::1]:5960"}));

  // A link-local address keeps its interface in every candidate.
  Computer zoned = new_computer("z", "fe80::1%eth0");
  zoned.local_address = "fe80::2%eth1";
  zoned.bonjour_name = "Z";
  EXPECT_EQ(selka_endpoints(zoned, std::string("[fe80::3%eth0]:5960")),
            (std::vector<std::string>{"[fe80::3%eth0]:5960", "[fe80::1%eth0]:5960", "[fe80::2%eth1]:5960"}));
  zoned.host = "[fe80::1%eth0]:5901";
  EXPECT_EQ(vnc_endpoints(zoned, HostPort{"fe80::3%eth0", 5900}),
            (std::vector<HostPort>{{"fe80::3%eth0", 5900}, {"fe80::1%eth0", 5901}, {"fe80::2%eth1", 5900}}));

  // A blank host adds no candidate, leaving only the tailscale address.
  Computer tail = new_computer("t", "  ");
  tail.tailscale_address = "100.64.0.9";
  EXPECT_EQ(selka_endpoints(tail, std::nullopt), (std::vector<std::string>{"100.64.0.9:5960"}));
  EXPECT_EQ(vnc_endpoints(tail, std::nullopt), (std::vector<HostPort>{{"100.64.0.9", 5900}}));
  Computer none = new_computer("n", "");
  EXPECT_TRUE(selka_endpoints(none, std::nullopt).empty());
  EXPECT_TRUE(vnc_endpoints(none, std::nullopt).empty());
}

TEST(Targets, QualityOrder) {
  struct Case {
    Quality q;
    std::string host;
    bool bonjour;
    std::vector<uint8_t> want;
  };
  // High gives {0} and Fast gives {1}. Automatic gives {1} for a bare 100.64 address or a plain
  // name, and {0, 1} when a port is typed, bonjour_name is set or the address is 192.168.
  const Case cases[] = {
      {Quality::High, "100.64.0.7", false, {0}},
      {Quality::Fast, "mac.local", true, {1}},
      {Quality::Automatic, "100.64.0.7", false, {1}},
      {Quality::Automatic, " 100.64.0.7 ", false, {1}},
      {Quality::Automatic, "100.64.0.7:5900", false, {0, 1}},
      {Quality::Automatic, "studio.tail.ts.net", false, {1}},
      {Quality::Automatic, "studio.tail.ts.net", true, {0, 1}},
      {Quality::Automatic, "192.168.1.2", false, {0, 1}},
  };
  for (const auto& c : cases) {
    Computer comp = new_computer("x", c.host);
    comp.quality = c.q;
    if (c.bonjour) comp.bonjour_name = "x";
    EXPECT_EQ(session_quality_order(comp), c.want) << c.host;
  }
}

TEST(Targets, HostKeys) {
  Computer c = new_computer("k", "");
  HostKey key{};
  // The byte values wrap in uint8_t; the first two bytes are 0xA0 and 0xA7.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 0xA0);
  set_host_key(c, key);
  ASSERT_TRUE(c.host_key);
  // The 32-byte key is stored as 64 lowercase hex digits, so it starts "a0a7".
  EXPECT_EQ(c.host_key->size(), 64u);
  EXPECT_EQ(c.host_key->substr(0, 4), "a0a7");
  EXPECT_EQ(host_key_bytes(c), key);
  std::string upper = *c.host_key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.host_key = upper;
  // Decoding ignores case; a wrong length, a non-hex digit, an empty string or an unset key gives
  // no bytes.
  EXPECT_EQ(host_key_bytes(c), key);
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    c.host_key = bad;
    EXPECT_FALSE(host_key_bytes(c)) << bad;
  }
  c.host_key.reset();
  EXPECT_FALSE(host_key_bytes(c));
}

TEST(Targets, Platforms) {
  // Text is trimmed and case is ignored; only "mac" and "win" are recognised, so "windows" is not.
  EXPECT_EQ(parse_platform(std::optional<std::string>(" MAC ")), HostPlatform::Mac);
  EXPECT_EQ(parse_platform(std::optional<std::string>("Win")), HostPlatform::Windows);
  EXPECT_EQ(parse_platform(std::optional<std::string>("windows")), std::nullopt);
  EXPECT_EQ(parse_platform(std::optional<std::string>("")), std::nullopt);
  EXPECT_EQ(parse_platform(std::optional<std::string>()), std::nullopt);

  Computer c = new_computer("p", "");
  c.swap_control_command = true;
  Computer w = c;
  // The platform is stored as "windows" or "mac". Windows clears the swap, and Mac keeps it when
  // coming from an unset platform.
  set_host_platform(w, HostPlatform::Windows);
  EXPECT_EQ(w.host_platform, std::optional<std::string>("windows"));
  EXPECT_FALSE(w.swap_control_command);
  Computer m = c;
  set_host_platform(m, HostPlatform::Mac);
  EXPECT_EQ(m.host_platform, std::optional<std::string>("mac"));
  EXPECT_TRUE(m.swap_control_command);
  // Windows to Mac starts with the swap off; the same platform again changes nothing.
  w.swap_control_command = true;
  set_host_platform(w, HostPlatform::Mac);
  EXPECT_FALSE(w.swap_control_command);
  w.swap_control_command = true;
  set_host_platform(w, HostPlatform::Mac);
  EXPECT_TRUE(w.swap_control_command);
  Computer odd = c;
  odd.host_platform = "amiga";
  set_host_platform(odd, HostPlatform::Mac);
  // Only a change from Windows to Mac clears the swap, so an unrecognised previous platform leaves
  // it on.
  EXPECT_TRUE(odd.swap_control_command);
}

TEST(Targets, Completeness) {
  // Completeness needs a non-blank name, non-zero port and stream_port, and either a non-blank
  // host or a bonjour_name.
  Computer c = new_computer("Name", "host");
  EXPECT_TRUE(computer_is_complete(c));
  Computer blank_name = c;
  blank_name.name = " \t";
  EXPECT_FALSE(computer_is_complete(blank_name));
  Computer port0 = c;
  port0.port = 0;
  EXPECT_FALSE(computer_is_complete(port0));
  Computer stream0 = c;
  stream0.stream_port = 0;
  EXPECT_FALSE(computer_is_complete(stream0));
  Computer blank_host = c;
  blank_host.host = "  ";
  EXPECT_FALSE(computer_is_complete(blank_host));
  blank_host.bonjour_name = "Studio";
  EXPECT_TRUE(computer_is_complete(blank_host));
}
