/*
 * Tests how the app chooses what to open at launch and what it says about a link to an unsaved
 * computer. startup_connection takes the first source that applies, in the order --connect, --vnc,
 * a launch link, then reconnectLast. unknown_link_computer returns a message only when a vantrel
 * connect link names no saved computer and --connect does not take precedence.
 */
#include <gtest/gtest.h>

#include "app/app.h"

namespace vt::app {
namespace {

// Hosts are "<name>.lan"; last_connected is set only for a positive `last`, and reconnectLast is
// set to exactly "1" when `reconnect` is true.
store::Library library_with(std::initializer_list<std::pair<const char*, int64_t>> computers, bool reconnect) {
  store::Library lib;
  for (auto [name, last] : computers) {
    auto c = store::new_computer(name, std::string(name) + ".lan");
    if (last > 0) c.last_connected = last;
    lib.computers.push_back(c);
  }
  if (reconnect) lib.settings["reconnectLast"] = "1";
  return lib;
}

// Each step clears the option that won the step before, so the next source in the order is checked
// while all the later ones are still set.
TEST(StartupConnection, FirstThatAppliesWins) {
  const auto lib = library_with({{"old", 100}, {"recent", 200}}, true);
  const std::string link_to_old = "vantrel://connect/" + lib.computers[0].id;

  Options o;
  o.connect = "10.1.2.3:5960";
  o.vnc = "host:5901";
  o.link = link_to_old;
  auto s = startup_connection(o, lib);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, StartupConnection::Kind::Address);
  EXPECT_EQ(s->address, "10.1.2.3:5960");

  o.connect.reset();
  o.user = "bob";
  s = startup_connection(o, lib);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->computer.name, "host:5901");
  EXPECT_EQ(s->computer.host, "host");
  EXPECT_EQ(s->computer.port, 5901);
  EXPECT_EQ(s->computer.username, "bob");
  EXPECT_EQ(s->computer.connection_mode, store::ConnectionMode::ScreenSharing);

  // A port that doesn't parse is expected to fall back to 5900, and with --user cleared the
  // username is expected to be empty.
  o.vnc = "host:notaport";
  o.user.reset();
  s = startup_connection(o, lib);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->computer.port, 5900);
  EXPECT_EQ(s->computer.username, "");

  o.vnc.reset();  // a launch link wins over reconnectLast
  s = startup_connection(o, lib);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->computer.name, "old");

  // "recent" wins because its last_connected of 200 beats "old"'s 100.
  o.link.reset();  // reconnectLast "1": the most recently connected
  s = startup_connection(o, lib);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->computer.name, "recent");
}

TEST(StartupConnection, NothingWithoutAReason) {
  Options o;
  auto lib = library_with({{"a", 100}}, false);
  EXPECT_FALSE(startup_connection(o, lib));
  lib.settings["reconnectLast"] = "true";  // only exactly "1"
  EXPECT_FALSE(startup_connection(o, lib));
  EXPECT_FALSE(startup_connection(o, library_with({}, true)));  // empty library
  o.link = "vantrel://connect/NO-SUCH-ID";  // a link that resolves to nothing
  EXPECT_FALSE(startup_connection(o, library_with({{"a", 100}}, true)));
  o.link = "not a link";
  EXPECT_FALSE(startup_connection(o, library_with({{"a", 100}}, true)));
}

// A link to a computer that isn't saved once opened the library without a word.
TEST(StartupConnection, ALinkToAnUnsavedComputerIsSaidInTheWindow) {
  const auto lib = library_with({{"a", 100}}, false);
  Options o;
  o.link = "vantrel://connect/NO-SUCH-ID";
  EXPECT_EQ(unknown_link_computer(o, lib, Language::English), "No saved computer has the id NO-SUCH-ID.");
  EXPECT_EQ(unknown_link_computer(o, lib, Language::Italian), "Nessun computer salvato ha l'id NO-SUCH-ID.");
  // The 500-character id is expected to be cut to its first 80 characters, followed by an
  // ellipsis.
  o.link = "vantrel://connect/" + std::string(500, 'x');  // its start says enough
  EXPECT_EQ(unknown_link_computer(o, lib, Language::English),
            "No saved computer has the id " + std::string(80, 'x') + "\u2026.");
  o.link = "selka://connect/" + lib.computers[0].id;  // saved: nothing to say
  EXPECT_FALSE(unknown_link_computer(o, lib, Language::English));
  o.link = "vnc://unsaved.local";  // a VNC link opens any server
  EXPECT_FALSE(unknown_link_computer(o, lib, Language::English));
  o.link = "vantrel://connect/NO-SUCH-ID";
  o.connect = "10.0.0.1";  // "--connect" wins: the link is never looked at
  EXPECT_FALSE(unknown_link_computer(o, lib, Language::English));
  // Default Options carry no link, so there is nothing to report.
  EXPECT_FALSE(unknown_link_computer(Options{}, lib, Language::English));
}

}  // namespace
}  // namespace vt::app
