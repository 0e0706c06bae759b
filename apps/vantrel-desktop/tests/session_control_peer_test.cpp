// Session control against the real Selka test host: a typed address reaches
// the host, pairs and streams; when the host goes away the lost session is
// reconnected on its own and, with nobody answering, ends with its reason.
#include <gtest/gtest.h>

#include <thread>

#include "app/active_session.h"
#include "selka_host_process.h"
#include "support/session_harness.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;

// Runs frames (every 20 ms) until `done` or the limit.
template <typename F>
bool frames_until(SessionControl& control, std::chrono::seconds limit, F done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    control.host_frame_before_view();
    // The view's part: the user allows the pairing code.
    if (auto* h = control.host(); h != nullptr && h->pairing_code && !h->pairing_answered && h->handle()) {
      h->handle()->send_pairing_answer(true);
      h->pairing_answered = true;
    }
    control.host_frame_after_view(std::nullopt);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SessionControlPeer, TypedAddressStreamsAndALostHostIsRetried) {
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  testing::SessionHarness env;
  env.options.four20 = true;
  env.options.ephemeral = true;
  SessionControl control(env.context(), std::make_shared<SessionSeams>());
  control.connect_address(" " + host.endpoint() + " ");
  ASSERT_TRUE(control.host());
  ASSERT_TRUE(frames_until(control, std::chrono::seconds(30), [&] {
    auto* h = control.host();
    return h == nullptr || h->stream_info || h->closed_text;
  }));
  ASSERT_TRUE(control.host());
  ASSERT_TRUE(control.host()->stream_info) << control.host()->closed_text.value_or("");
  EXPECT_EQ(control.host()->address_text, host.endpoint());

  host.stop();
  bool retried = false;
  ASSERT_TRUE(frames_until(control, std::chrono::seconds(90), [&] {
    auto* h = control.host();
    if (h != nullptr && h->reconnect_attempt > 0) retried = true;
    return h == nullptr || h->closed_text.has_value();
  }));
  EXPECT_TRUE(retried);
  ASSERT_TRUE(control.host());
  EXPECT_EQ(control.host()->closed_text, "The other computer isn't responding.");
  control.end_session();
  EXPECT_FALSE(control.host());
}

}  // namespace
}  // namespace vt::app
