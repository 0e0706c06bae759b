// VNC sessions opened by session control against vt-fake-vnc: a saved
// password signs in; the command line's password is not handed to another
// server; restarts replace a hanging attempt at once and keep the
// credentials they were given.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_vnc_server.h"
#include "session/session_control.h"
#include "support/session_harness.h"

namespace vt::app {
namespace {

// The first event that is a connection or a credential question (or the end).
std::optional<rfb::RfbEvent> first_outcome(rfb::VncSession& s) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    auto e = s.events.recv_timeout(std::chrono::milliseconds(200));
    if (!e) continue;
    if (e->is<rfb::RfbEvent::Connected>() || e->is<rfb::RfbEvent::NeedsCredentials>() ||
        e->is<rfb::RfbEvent::Disconnected>()) {
      return *e;
    }
  }
  return std::nullopt;
}

TEST(SessionVncPeer, SavedPasswordSignsInAndTypedOneStaysWithItsServer) {
  vt::testing::FakeVncOptions o;
  o.security = {2};
  o.password = "s3cret";
  vt::testing::FakeVncServer server(o);
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  testing::SessionHarness env;
  env.options.password = "s3cret";  // typed for another server
  SessionControl control(env.context(), std::make_shared<SessionSeams>());
  control.password_target_id = "the-command-line-target";

  store::Computer saved = store::new_computer("fake", address);
  saved.connection_mode = store::ConnectionMode::ScreenSharing;
  env.library.computers.push_back(saved);

  control.connect_computer(saved);
  ASSERT_TRUE(control.vnc() && control.vnc()->session);
  auto outcome = first_outcome(*control.vnc()->session);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->is<rfb::RfbEvent::Connected>());  // "--password" was not offered
  control.end_session();

  ASSERT_TRUE(env.secrets.set_secret("password:" + saved.id, "s3cret"));
  control.connect_computer(saved);
  ASSERT_TRUE(control.vnc() && control.vnc()->session);
  outcome = first_outcome(*control.vnc()->session);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is<rfb::RfbEvent::Connected>());
  control.end_session();
  EXPECT_FALSE(control.vnc());
}

// A restart while the first attempt hangs in its handshake returns at once;
// a restart with credentials clears the old session's state and keeps them
// for the restarts after it.
TEST(SessionVncPeer, RestartsReplaceAHangingAttemptAndKeepTheirCredentials) {
  vt::testing::FakeVncOptions quiet_options;
  quiet_options.silent = true;
  vt::testing::FakeVncServer quiet(quiet_options);
  vt::testing::FakeVncOptions o;
  o.security = {2};
  o.password = "s3cret";
  o.width = 16;
  o.height = 16;
  vt::testing::FakeVncServer server(o);

  testing::SessionHarness env;
  SessionControl control(env.context(), std::make_shared<SessionSeams>());
  store::Computer c = store::new_computer("quiet", "127.0.0.1:" + std::to_string(quiet.port()));
  c.connection_mode = store::ConnectionMode::ScreenSharing;
  control.connect_computer(c);
  VncSessionWindow* w = control.vnc();
  ASSERT_TRUE(w && w->session);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w->request.endpoints = {rfb::HostPort{"127.0.0.1", server.port()}};
  w->closed_text = "old error";
  w->last_region = rfb::PixelRect{1, 2, 3, 4};
  const auto t0 = Clock::now();
  control.restart_vnc_session(std::nullopt);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(w->closed_text || w->last_region);
  auto outcome = first_outcome(*w->session);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is<rfb::RfbEvent::NeedsCredentials>());

  control.restart_vnc_session(std::pair<std::string, std::string>{"", "s3cret"});
  EXPECT_EQ(w->request.password, "s3cret");
  outcome = first_outcome(*w->session);
  ASSERT_TRUE(outcome && outcome->is<rfb::RfbEvent::Connected>());
  control.restart_vnc_session(std::nullopt);  // none given: the kept ones sign in
  outcome = first_outcome(*w->session);
  ASSERT_TRUE(outcome && outcome->is<rfb::RfbEvent::Connected>());
  const auto log = server.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "auth ok"), 2);
  control.end_session();
}

}  // namespace
}  // namespace vt::app
