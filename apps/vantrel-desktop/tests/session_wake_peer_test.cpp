// "Wake and Reconnect" from a session window, captured on the far side of the
// discovery tests' namespace LAN.
#include <gtest/gtest.h>

#include <set>

#include "session/session_control.h"
#include "support/wake_lan.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using vt::discovery::test::read_lines;
using vt::discovery::test::WakeLan;
using vt::testing::Lan;

// "Wake and Reconnect" in a session window goes through session control's
// wake, which is the same sender: the host's own address and the link's
// broadcast get the packets too, not only the limited broadcast.
TEST_F(WakeLan, SessionControlWakesThroughTheSameSender) {
  vt::store::Computer c;
  c.name = "Studio";
  c.host = "198.51.100.1";
  c.wake_addresses = {"a4:83:e7:0b:1c:2d"};
  int rc = lan->run_in(Lan::Side::View, [&] {
    vt::app::SessionSeams seams;
    seams.wake(c);
    // The sender's thread is detached: this process stays until its packets
    // have arrived.
    EXPECT_TRUE(Lan::wait_until([&] { return read_lines(file).size() >= 6; }, 60s));
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(Lan::wait_until([&] { return read_lines(file).size() >= 6; }, 60s));
  std::set<std::string> targets;
  for (const auto& l : read_lines(file)) targets.insert(l.substr(0, l.rfind(' ')));
  EXPECT_EQ(targets, (std::set<std::string>{"7 198.51.100.1", "7 198.51.100.255", "7 255.255.255.255",
                                            "9 198.51.100.1", "9 198.51.100.255", "9 255.255.255.255"}));
}

}  // namespace
}  // namespace vt::app
