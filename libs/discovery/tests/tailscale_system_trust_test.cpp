// The Tailscale client through this build's HTTPS stack (libcurl over Schannel
// on Windows) against testing/https-peer's tailnet-peer, which runs this
// program with its servers' addresses in VT_TAILNET_PEER*. The test authority
// is trusted as any authority is: through the system's CA bundle (under Wine,
// crypt32 builds the Root store from it). Skipped when run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "vt/discovery/tailscale_client.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;

class TailnetPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VT_TAILNET_PEER") == nullptr) GTEST_SKIP() << "runs under tailnet-peer (the Linux test build's)";
  }
  static TailscaleApi api(const char* variable = "VT_TAILNET_PEER") {
    TailscaleApi a;
    const char* host = std::getenv(variable);
    a.host = host != nullptr ? host : "";
    return a;
  }
};

template <class T>
bool is(const TailscaleError& e) {
  return std::holds_alternative<T>(e.kind);
}

std::string message_of(const TailscaleError& e) {
  auto* u = std::get_if<TailscaleError::Unreachable>(&e.kind);
  return u != nullptr ? u->message : std::string();
}

TEST_F(TailnetPeer, OauthTokenThenDevicesOverTheSystemTrust) {
  const Credential oauth{Credential::Oauth{"my client", "s3cr&t"}};
  auto before = std::chrono::steady_clock::now();
  auto first = tailscale_fetch_devices(api(), oauth, std::nullopt);
  ASSERT_TRUE(first) << message_of(first.error());
  ASSERT_EQ(first->devices.size(), 2u);
  EXPECT_EQ(first->devices[0].hostname, "Studio");
  EXPECT_EQ(first->devices[0].addresses, (std::vector<std::string>{"100.64.0.10", "fd7a:115c:a1e0::a"}));
  EXPECT_EQ(first->devices[1].name, "build-pc.tail1234.ts.net.");
  ASSERT_TRUE(first->token);
  EXPECT_GE(first->token->expires_at, before + 3540s);

  // Kept while valid (the peer would issue tok-2 for a new request); a new
  // one once expired.
  auto second = tailscale_fetch_devices(api(), oauth, first->token);
  ASSERT_TRUE(second) << message_of(second.error());
  EXPECT_EQ(second->token, first->token);
  CachedToken expired = *first->token;
  expired.expires_at = std::chrono::steady_clock::now() - 1s;
  auto third = tailscale_fetch_devices(api(), oauth, expired);
  ASSERT_TRUE(third) << message_of(third.error());
  ASSERT_TRUE(third->token);
  EXPECT_NE(third->token->token_text, first->token->token_text);

  auto keyed = tailscale_fetch_devices(api(), Credential{Credential::ApiKey{"tskey-api-k"}}, std::nullopt);
  ASSERT_TRUE(keyed) << message_of(keyed.error());
  EXPECT_EQ(keyed->devices.size(), 2u);
  EXPECT_FALSE(keyed->token);
}

TEST_F(TailnetPeer, RepliesBecomeTheirErrors) {
  struct Case {
    const char* token;
    std::optional<TailscaleError> expected;  // none: success
  };
  const Case cases[] = {
      {"status-401", TailscaleError{TailscaleError::Rejected{}}},
      {"status-503", TailscaleError{TailscaleError::ServiceError{503}}},
      {"not-json", TailscaleError{TailscaleError::InvalidResponse{}}},
      {"exact-limit", std::nullopt},
      {"over-limit", TailscaleError{TailscaleError::Unreachable{"response body longer than 10485760 bytes"}}},
      {"over-limit-chunked", TailscaleError{TailscaleError::Unreachable{"response body longer than 10485760 bytes"}}},
  };
  TailscaleApi a = api();
  a.limits.time_limit = 120s;  // 10 MiB through TLS on a loaded machine
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = tailscale_get_devices(a, c.token);
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected) << message_of(r.error());
    } else {
      ASSERT_TRUE(r) << message_of(r.error());
      EXPECT_TRUE(r->empty());
    }
  }
  auto denied = tailscale_fetch_devices(api(), Credential{Credential::Oauth{"denied", "x"}}, std::nullopt);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(is<TailscaleError::Rejected>(denied.error()));
}

// Verification stays on: a server whose authority is not trusted, or whose
// certificate names another host, is no answer at all. Neither gets a byte
// of a request, so neither the key nor the client's secret: tailnet-peer
// fails the run when one of them received anything.
TEST_F(TailnetPeer, UntrustedOrMisnamedServersAreUnreachable) {
  const std::pair<const char*, Credential> credentials[] = {
      {"API key", Credential{Credential::ApiKey{"tskey-api-k"}}},
      {"OAuth client", Credential{Credential::Oauth{"my client", "s3cr&t"}}},
  };
  for (const char* variable : {"VT_TAILNET_PEER_UNTRUSTED", "VT_TAILNET_PEER_WRONG_NAME"}) {
    for (const auto& [kind, credential] : credentials) {
      SCOPED_TRACE(::testing::Message() << variable << ", " << kind);
      auto r = tailscale_fetch_devices(api(variable), credential, std::nullopt);
      ASSERT_FALSE(r) << "fetched " << r->devices.size() << " devices";
      EXPECT_TRUE(is<TailscaleError::Unreachable>(r.error()));
      EXPECT_FALSE(message_of(r.error()).empty());
    }
  }
}

TEST_F(TailnetPeer, AStalledBodyEndsAtTheTimeLimit) {
  TailscaleApi a = api();
  a.limits.time_limit = 3s;
  auto start = std::chrono::steady_clock::now();
  auto r = tailscale_get_devices(a, "stall");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is<TailscaleError::Unreachable>(r.error()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace vt::discovery
