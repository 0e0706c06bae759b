// The VNC session over a slow link (a veth pair into a namespace of the
// test's own, 40 ms each way, 10 Mbit/s), where what the client writes queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fake_vnc_server.h"
#include "support/peers.h"
#include "support/slow_link.h"
#include "vt/rfb/vnc_session.h"
#include "vt/testing/channel_wait.h"

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using testing::FakeVncOptions;
using testing::FakeVncServer;
using test::SlowLink;

std::size_t count_from(const std::vector<std::string>& log, std::size_t from, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())),
                                                log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::size_t index_of(const std::vector<std::string>& log, std::string_view prefix) {
  auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  return static_cast<std::size_t>(it - log.begin());
}

// A server without continuous updates that stops reading for 2 s while the
// user pastes 8 MiB: the client's own update requests queue behind the text
// instead of being dropped, so the picture goes on once the server has read
// it; and a key and a button released while the server did not read are
// released once the queue has drained, although that input was dropped.
TEST(SlowLinkTest, APauseDuringALargePasteNeitherFreezesThePictureNorLeavesKeysHeld) {
  auto link = SlowLink::create();
  if (!link) GTEST_SKIP() << "needs root, ip and tc (run under scripts/netns-run)";
  auto server = link->in_far([] {
    return std::make_unique<FakeVncServer>(FakeVncOptions{.width = 64,
                                                          .height = 48,
                                                          .listen_address = SlowLink::kFar,
                                                          .changing_picture = true,
                                                          .pause_on_cut_text = 2s});
  });
  ASSERT_TRUE(server);
  auto session = spawn_vnc_session(VncParams{{HostPort{SlowLink::kFar, server->port()}}, {0}, "", ""}, nullptr);
  ASSERT_TRUE(vt::testing::wait_for(session.events, vt::testing::is<RfbEvent::Connected>(), 60s));
  ASSERT_NE(server->wait_for("sent update 3", 60s), "") << "the picture never started to change";

  session.commands.send(VncCommand::Key{true, 0x62});
  session.commands.send(VncCommand::Pointer{1, 10, 10});
  ASSERT_NE(server->wait_for("pointer buttons=1 x=10 y=10", 60s), "");
  ASSERT_NE(server->wait_for("key down=1 keysym=0x62", 60s), "");

  const std::string text(8 * 1024 * 1024, 'x');
  session.commands.send(VncCommand::Clipboard{text});
  ASSERT_NE(server->wait_for("paused reading", 60s), "");
  // The releases come while the text waits: beyond what may wait, so dropped.
  for (uint32_t i = 0; i < 20; ++i) session.commands.send(VncCommand::Pointer{1, 10 + i, 12});
  session.commands.send(VncCommand::Key{false, 0x62});
  session.commands.send(VncCommand::Pointer{0, 40, 30});
  ASSERT_NE(server->wait_for("cut-text 8388608 bytes", 60s), "");

  // Updates go on after the text: each asked for by the client.
  EXPECT_TRUE(test::eventually([&] {
    auto log = server->log();
    return count_from(log, index_of(log, "cut-text 8388608"), "update-request incremental=1") >= 20;
  })) << "the client stopped asking for updates after the paste";
  EXPECT_NE(server->wait_for("key down=0 keysym=0x62", 60s), "") << "the key stays held on the server";
  EXPECT_TRUE(test::eventually([&] {
    auto log = server->log();
    return count_from(log, index_of(log, "cut-text 8388608"), "pointer buttons=0 x=40 y=30") >= 1;
  })) << "the button stays held on the server";
  session.close();
}

}  // namespace
}  // namespace vt::rfb
