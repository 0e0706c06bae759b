#include "vt/store/launch_url.h"

#include <gtest/gtest.h>

using namespace vt::store;

namespace {

LaunchUrl vnc(std::string host, uint16_t port, std::optional<std::string> user = {},
              std::optional<std::string> name = {}) {
  LaunchUrl u;
  u.kind = LaunchUrl::Kind::Vnc;
  u.host = std::move(host);
  u.port = port;
  u.user = std::move(user);
  u.name = std::move(name);
  return u;
}

LaunchUrl connect(std::string id) {
  LaunchUrl u;
  u.kind = LaunchUrl::Kind::Connect;
  u.id = std::move(id);
  return u;
}

}  // namespace

TEST(LaunchUrl, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<LaunchUrl> want;
  };
  const Case cases[] = {
      {"  VNC://Mac.local \n", vnc("Mac.local", 5900)},
      {"vnc://john@studio:5901?name=Office%20PC", vnc("studio", 5901, "john", "Office PC")},
      {"vnc://john:secret@studio:5901?name=Office%20PC", vnc("studio", 5901, "john", "Office PC")},
      {"vnc://a@b@host", vnc("host", 5900, "a@b")},
      {"vnc://[fe80::1]:5902", vnc("fe80::1", 5902)},
      {"vnc://[fe80::1]", vnc("fe80::1", 5900)},
      {"vnc://[fe80::1]x", vnc("fe80::1", 5900)},
      {"vnc://[fe80::1", std::nullopt},
      {"vnc://[fe80::1]:x", std::nullopt},
      {"vnc://[]:5900", std::nullopt},
      {"vnc://fe80::1", vnc("fe80:", 1)},
      {"vnc://host:", std::nullopt},
      {"vnc://host:-1", std::nullopt},
      {"vnc://host:65536", std::nullopt},
      {"vnc://host:59a", std::nullopt},
      {"vnc://host:+5901", vnc("host", 5901)},
      {"vnc://host:0", vnc("host", 0)},
      {"vnc://host/ignored#also?name=X", vnc("host", 5900, std::nullopt, "X")},
      {"vnc://@host", vnc("host", 5900)},
      {"vnc://:pw@host", vnc("host", 5900)},
      {"vnc://@", std::nullopt},
      {"vnc://user@", std::nullopt},
      {"vnc:/host", std::nullopt},
      {"vnc:host", vnc("host", 5900)},
      {"vnc://my+mac%2elocal", vnc("my mac.local", 5900)},
      {"vnc://h?name=&name=Mac", vnc("h", 5900)},
      {"vnc://h?x=1&name=Mac", vnc("h", 5900, std::nullopt, "Mac")},
      {"vnc://h?name=%20Mac%20", vnc("h", 5900, std::nullopt, " Mac ")},
      {"vnc://h?Name=Mac", vnc("h", 5900)},
      {"vnc://h?name=Mac#frag", vnc("h", 5900, std::nullopt, "Mac#frag")},
      {"ftp://host", std::nullopt},
      {"vnc", std::nullopt},
      {":host", std::nullopt},
      {"", std::nullopt},
      {"vantrel://connect/ID", connect("ID")},
      {"vantrel://ID", connect("ID")},
      {"vantrel:ID", connect("ID")},
      {"vantrel://connect/ID/", connect("ID")},
      {"vantrel://other/ID?x=1", connect("ID")},
      {"SELKA://connect/a%20b#x", connect("a%20b")},
      {"vantrel://connect", std::nullopt},
      {"vantrel://connect/", std::nullopt},
      {"vantrel://ID/connect", std::nullopt},
      {"vantrel://", std::nullopt},
      {"vantrel://Connect", connect("Connect")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_launch_url(c.text), c.want) << c.text;
}

// A decoded NUL once ended the host where the system read it: the window showed
// "127.0.0.1\u{fffd}evil" and connected to 127.0.0.1.
TEST(LaunchUrl, ControlsAfterDecodingMakeALinkInvalid) {
  for (std::string_view bad : {
           "vnc://127.0.0.1%00evil:5999",
           "vnc://host%0a.example",
           "vnc://host%1b%5b31m",
           "vnc://ho%C2%9Bst",              // C1 CSI
           "vnc://%E2%80%AEtsoh",           // right-to-left override
           "vnc://us%00er@host",
           "vnc://host?name=Office%0d%0aPC",
           "vnc://host?name=%E2%80%AEcp",
           "vantrel://connect/ID\x1b[2J",
           "vantrel://connect/\xE2\x80\xAE" "DI",
       }) {
    EXPECT_FALSE(parse_launch_url(bad)) << bad;
  }
  EXPECT_EQ(parse_launch_url("vnc://caf%C3%A9.local?name=Caf%C3%A9%20PC"),
            vnc("caf\xC3\xA9.local", 5900, std::nullopt, "Caf\xC3\xA9 PC"));
}

TEST(LaunchUrl, PercentDecodeAndPorts) {
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("a+b%2B%"), "a b+%");
  EXPECT_EQ(parse_port("+5901"), 5901);
  EXPECT_EQ(parse_port("0"), 0);
  for (std::string_view bad : {"", "+", "-", "-1", "65536", "5 9"}) EXPECT_FALSE(parse_port(bad)) << bad;
  EXPECT_EQ(launch_url_name("name=%20%20&name=x"), std::nullopt);
  EXPECT_EQ(launch_url_name("a&name=b+c"), std::optional<std::string>("b c"));
}

TEST(LaunchUrl, Resolve) {
  Computer saved = new_computer("Mac", "mac.local");
  saved.connection_mode = ConnectionMode::Vantrel;
  saved.username = "anna";
  Computer other = new_computer("Other", "other");
  std::vector<Computer> lib{other, saved};

  auto same = resolve_launch_target(vnc("MAC.LOCAL", 5900), lib);
  ASSERT_TRUE(same);
  EXPECT_TRUE(computer_eq(*same, saved));

  auto fresh = resolve_launch_target(vnc("MAC.LOCAL", 5901, "bob", "Office"), lib);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, saved.id);
  Computer want = new_computer("Office", "MAC.LOCAL");
  want.id = fresh->id;
  want.port = 5901;
  want.username = "bob";
  want.connection_mode = ConnectionMode::ScreenSharing;
  EXPECT_TRUE(computer_eq(*fresh, want));
  auto unnamed = resolve_launch_target(vnc("h", 5900), lib);
  EXPECT_EQ(unnamed->name, "h");
  EXPECT_EQ(unnamed->username, "");

  auto by_id = resolve_launch_target(connect(saved.id), lib);
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(computer_eq(*by_id, saved));
  std::string lower = saved.id;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(resolve_launch_target(connect(lower), lib));
  EXPECT_FALSE(resolve_launch_target(connect("missing"), lib));
}
