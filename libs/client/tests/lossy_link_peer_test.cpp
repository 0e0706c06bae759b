// What a user sees through a lossy link: the Selka test host program in a
// network namespace of its own behind a veth pair that loses 1, 5 or 10 % of
// the datagrams both ways, streaming a moving 1280 x 720 picture at 30 frames
// a second with 4 parity groups per frame, and a real session (its thread,
// socket and connection) that asks for fragments, whole frames and keyframes
// as it does on any network.
//
// Whatever is lost, a frame built on one that never reached the screen is
// never shown: every frame shown is a keyframe or the one right after the
// previous frame shown. And loss costs the user little: most frames reach the
// screen. The test prints the share of frames shown and the longest time
// without a new picture (received times on the session clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lossy_link.h"
#include "support/fixed_identity.h"
#include "support/selka_host_process.h"
#include "vt/client/memory_trust_store.h"
#include "vt/client/session.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using testing::key_arg;
using testing::LossyLink;
using testing::FixedIdentity;
using testing::SelkaHostProcess;
using testing::test_key;

const crypto::KeyPair kLossyClientKey = test_key(1);
const crypto::KeyPair kLossyHostKey = test_key(2);

struct ShownFrame {
  uint32_t id = 0;
  bool keyframe = false;
  double at = 0;  // seconds of session time
};

struct LossCase {
  const char* name;
  double loss;
  // The share of frames that must reach the screen: well below what a quiet
  // machine shows (about 1.0, 0.99, 0.96), since a loaded one drops more on
  // its own, and well above what a stream that waits for its next keyframe
  // after each loss shows (0.07 and 0.04 at 5 and 10 %).
  double least_shown;
};

class ThroughLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(ThroughLoss, NoBrokenFrameReachesTheScreenAndMostFramesDo) {
  const LossCase c = GetParam();
  auto link = LossyLink::create(c.loss);
  if (!link) GTEST_SKIP() << "cannot make a lossy link here (needs root, ip and tc)";
  SelkaHostProcess host({"--bind", link->far_address(), "--key", key_arg(kLossyHostKey), "--video", "moving", "--prepared",
                         "--size", "1280x720", "--fps", "30", "--parity", "4"},
                        std::chrono::seconds(120), link->launcher());
  ASSERT_TRUE(host.running());

  auto trust = std::make_shared<MemoryTrustStore>();
  trust->trust(kLossyHostKey.public_key, "Host");
  SessionConfig config({{host.endpoint(), false}}, std::make_shared<FixedIdentity>(kLossyClientKey), trust);
  config.pinned_host_key = kLossyHostKey.public_key;
  auto handle = spawn_session(std::move(config));

  // Eight seconds of stream once the first picture arrived (the connection
  // may take a few attempts through the loss).
  std::vector<ShownFrame> shown;
  uint32_t dropped = 0;
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  std::optional<std::chrono::steady_clock::time_point> until;
  bool closed = false;
  std::string closing;
  while (!closed) {
    const auto now = std::chrono::steady_clock::now();
    const auto end = until.value_or(give_up);
    if (now >= end) break;
    auto e = handle->recv_event(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms);
    if (!e) continue;
    if (const auto* f = e->get_if<SessionEvent::VideoFrame>()) {
      shown.push_back(ShownFrame{f->frame.frame_id, f->frame.keyframe,
                            std::chrono::duration<double>(f->frame.received_at).count()});
      if (!until) until = std::chrono::steady_clock::now() + 8s;
    } else if (const auto* d = e->get_if<SessionEvent::FramesDropped>()) {
      dropped += d->count;
    }
    if (const auto* end = e->get_if<SessionEvent::Closed>()) {
      closed = true;
      closing = session_error_message(end->error);
    }
  }
  handle->send(SessionCommand::Close{});
  ASSERT_FALSE(closed) << "the session ended through the lossy link: " << closing;
  ASSERT_GE(shown.size(), 2u) << "no picture came through";

  // Never a frame whose reference was lost.
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (!shown[i].keyframe) {
      EXPECT_EQ(shown[i].id, shown[i - 1].id + 1) << "frame " << shown[i].id << " shown after " << shown[i - 1].id;
    }
  }
  const double sent = static_cast<double>(shown.back().id - shown.front().id + 1);
  const double share = static_cast<double>(shown.size()) / sent;
  double frozen = 0;
  for (std::size_t i = 1; i < shown.size(); ++i) frozen = std::max(frozen, shown[i].at - shown[i - 1].at);
  std::printf("loss %.0f %%: shown %.3f of %.0f frames, longest frozen %.0f ms, %u dropped\n", c.loss * 100, share,
              sent, frozen * 1000, dropped);
  RecordProperty("shown", std::to_string(share));
  RecordProperty("frozen_ms", std::to_string(frozen * 1000));
  EXPECT_GE(share, c.least_shown);
}

INSTANTIATE_TEST_SUITE_P(Link, ThroughLoss,
                         ::testing::Values(LossCase{"OnePercent", 0.01, 0.8}, LossCase{"FivePercent", 0.05, 0.5},
                                           LossCase{"TenPercent", 0.10, 0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::client
