// VNC sessions opened by session control against vt-fake-vnc: a saved
// password signs in; the command line's password is not handed to another
// server.
#include <gtest/gtest.h>

#include "app/active_session.h"
#include "fake_vnc_server.h"
#include "support/session_harness.h"

namespace vt::app {
namespace {

// The first event that is a connection or a credential question (or the end).
std::optional<rfb::VncEvent> first_outcome(rfb::VncSession& s) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    auto e = s.events.recv_timeout(std::chrono::milliseconds(200));
    if (!e) continue;
    if (e->is<rfb::VncEvent::Connected>() || e->is<rfb::VncEvent::NeedsCredentials>() ||
        e->is<rfb::VncEvent::Disconnected>()) {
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
  EXPECT_FALSE(outcome->is<rfb::VncEvent::Connected>());  // "--password" was not offered
  control.end_session();

  ASSERT_TRUE(env.secrets.set_secret("password:" + saved.id, "s3cret"));
  control.connect_computer(saved);
  ASSERT_TRUE(control.vnc() && control.vnc()->session);
  outcome = first_outcome(*control.vnc()->session);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is<rfb::VncEvent::Connected>());
  control.end_session();
  EXPECT_FALSE(control.vnc());
}

}  // namespace
}  // namespace vt::app
