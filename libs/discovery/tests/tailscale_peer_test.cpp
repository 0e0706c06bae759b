// The Tailscale client and state against an HTTPS server of the test's own,
// in private mount and network namespaces where the system CA bundle is one
// that holds a certificate authority made for the test. Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "vt/discovery/tailscale_client.h"
#include "vt/discovery/tailscale_state.h"
#include "vt/store/secret_store.h"
#include "vt/testing/https_peer.h"
#include "vt/testing/temp_dir.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;
using vt::testing::HttpsReply;
using vt::testing::HttpsRequest;
using vt::testing::HttpsServer;

// Two devices: Studio with an IPv4 and an IPv6 address, and one with an empty hostname and a
// single address, which a saved computer later matches.
const std::string kDevices = R"({"devices":[
  {"id":"1","name":"studio.tail1234.ts.net.","hostname":"Studio","os":"macOS","addresses":["100.64.0.10","fd7a:115c:a1e0::a"],"lastSeen":"2026-01-01T00:00:00Z","connectedToControl":true},
  {"id":"2","name":"build-pc.tail1234.ts.net.","hostname":"","os":"windows","addresses":["100.64.0.11"],"connectedToControl":false}
]})";

// Every test runs its body through isolated(), sharing one test authority made for the whole
// suite.
class TailscalePeer : public ::testing::Test {
 protected:
  // Made once for the suite and shared; left empty when not running as root.
  static inline std::unique_ptr<vt::testing::TempDir> dir;
  static inline std::optional<vt::testing::TestPki> pki;
  static inline std::string pki_error;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    dir = std::make_unique<vt::testing::TempDir>("vt-tailnet-pki");
    auto made = vt::testing::make_test_pki(dir->path());
    // The error is kept so each test can report why no authority exists.
    if (made) pki = *made; else pki_error = made.error();
  }
  static void TearDownTestSuite() {
    pki.reset();
    dir.reset();
  }

  // Runs `body` isolated, with the test authority trusted (or not).
  void isolated(const std::function<void()>& body, bool trust_test_ca = true) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    ASSERT_TRUE(pki) << pki_error;
    // Passes an empty path instead of the test bundle when the authority is not to be trusted.
    int rc = vt::testing::run_isolated(trust_test_ca ? pki->bundle : std::filesystem::path(), body);
    if (rc == vt::testing::kIsolationUnavailable) GTEST_SKIP() << "cannot make private namespaces here";
    EXPECT_EQ(rc, 0) << "the isolated part failed (see above)";
  }

  static std::unique_ptr<HttpsServer> serve(const vt::testing::CertFiles& cert,
                                            std::function<HttpsReply(const HttpsRequest&)> handler) {
    auto server = HttpsServer::start(cert, std::move(handler));
    EXPECT_TRUE(server) << (server ? "" : server.error());
    // Reports the start failure and hands back null, which callers check with ASSERT_TRUE.
    return server ? std::move(*server) : nullptr;
  }
  // Only the host is set; limits and the rest keep their defaults.
  static TailscaleApi api_of(const HttpsServer& server) {
    TailscaleApi api;
    api.host = server.host();
    return api;
  }
};

// True when the error's kind holds alternative T, for checks that ignore any message.
template <class T>
bool is(const TailscaleError& e) {
  return std::holds_alternative<T>(e.kind);
}

TEST_F(TailscalePeer, OauthTokenIsExchangedAndKeptUntilItExpires) {
  isolated([&] {
    std::atomic<int> issued{0};
    auto server = serve(pki->server, [&](const HttpsRequest& r) -> HttpsReply {
      // Each token request issues the next numbered token with a 3600 s lifetime; the devices
      // handler accepts only the newest one and answers 401 otherwise.
      if (r.method == "POST" && r.target == "/api/v2/oauth/token")
        return {200, fmt::format(R"({{"access_token":"tok-{}","token_type":"Bearer","expires_in":3600}})", ++issued)};
      if (r.method == "GET" && r.target == "/api/v2/tailnet/-/devices") {
        if (r.headers.at("authorization") != fmt::format("Bearer tok-{}", issued.load())) return {401, "{}"};
        return {200, kDevices};
      }
      return {404, ""};
    });
    ASSERT_TRUE(server);
    auto api = api_of(*server);
    const Credential oauth{Credential::Oauth{"my client", "s3cr&t"}};

    auto before = std::chrono::steady_clock::now();
    auto first = tailscale_fetch_devices(api, oauth, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->devices.size(), 2u);
    EXPECT_EQ(first->devices[0].hostname, "Studio");
    ASSERT_TRUE(first->token);
    EXPECT_EQ(first->token->token_text, "tok-1");
    // The cached expiry is 3540 s after the call, 60 s short of the 3600 s the reply gave; the two
    // checks bracket the call's duration.
    EXPECT_GE(first->token->expires_at, before + 3540s);
    EXPECT_LE(first->token->expires_at, std::chrono::steady_clock::now() + 3540s);

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
    // Form encoding turns the space into + and the & into %26.
    EXPECT_EQ(requests[0].body, "client_id=my+client&client_secret=s3cr%26t&grant_type=client_credentials");

    // Still valid: no token request.
    auto second = tailscale_fetch_devices(api, oauth, first->token);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->token, first->token);
    // The kept token skips the token request, so only one more request arrives.
    EXPECT_EQ(server->requests().size(), 3u);

    // Expired: a new token first.
    CachedToken expired = *first->token;
    expired.expires_at = std::chrono::steady_clock::now() - 1s;
    auto third = tailscale_fetch_devices(api, oauth, expired);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->token->token_text, "tok-2");
    // An expired token costs a token request before the devices request, two more in all.
    EXPECT_EQ(server->requests().size(), 5u);
  });
}

TEST_F(TailscalePeer, AnApiTokenGoesStraightToTheDevices) {
  isolated([&] {
    auto server = serve(pki->server, [&](const HttpsRequest&) -> HttpsReply { return {200, kDevices}; });
    ASSERT_TRUE(server);
    // An API key goes out as the bearer itself; a cached token, even one valid for an hour, is
    // neither used nor returned.
    auto r = tailscale_fetch_devices(api_of(*server), Credential{Credential::ApiKey{"tskey-api-k"}},
                                     CachedToken{"stale", std::chrono::steady_clock::now() + 1h});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->token);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v2/tailnet/-/devices");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer tskey-api-k");
  });
}

TEST_F(TailscalePeer, StatusesAndBodiesBecomeTheirErrors) {
  isolated([&] {
    struct Case {
      int status;
      std::string body;
      bool chunked;
      std::optional<TailscaleError> expected;  // none: success
    };
    // 14 is the length of {"devices":[]}, so spaces pad this body to exactly kTailscaleMaxBody
    // bytes.
    const std::size_t limit = kTailscaleMaxBody;
    std::string exactly_limit = R"({"devices":[]})" + std::string(limit - 14, ' ');
    // 400, 401 and 403 mean Rejected; other non-2xx statuses, the unfollowed 302 included, become
    // ServiceError with the status; 204 and malformed, trailing or too-deep JSON are
    // InvalidResponse; one byte over the limit is Unreachable, chunked or not, unless the status
    // is already an error.
    std::vector<Case> cases = {
        {400, "{}", false, TailscaleError{TailscaleError::Rejected{}}},
        {401, "{}", false, TailscaleError{TailscaleError::Rejected{}}},
        {403, "", false, TailscaleError{TailscaleError::Rejected{}}},
        {402, "", false, TailscaleError{TailscaleError::ServiceError{402}}},
        {404, "not here", false, TailscaleError{TailscaleError::ServiceError{404}}},
        {429, "", false, TailscaleError{TailscaleError::ServiceError{429}}},
        {500, "oops", false, TailscaleError{TailscaleError::ServiceError{500}}},
        {302, "", false, TailscaleError{TailscaleError::ServiceError{302}}},
        {204, "", false, TailscaleError{TailscaleError::InvalidResponse{}}},
        {200, R"({"devices":[{"id":1}]})", false, TailscaleError{TailscaleError::InvalidResponse{}}},
        {200, "{\"devices\":[] ", false, TailscaleError{TailscaleError::InvalidResponse{}}},
        {200, R"({"devices":[]} {})", false, TailscaleError{TailscaleError::InvalidResponse{}}},
        {200, R"({"devices":[{"id":"1","name":"a","x":)" + std::string(100000, '[') + "}]}", false,
         TailscaleError{TailscaleError::InvalidResponse{}}},
        {201, kDevices, true, std::nullopt},
        {200, exactly_limit, false, std::nullopt},
        {200, exactly_limit + " ", false, TailscaleError{TailscaleError::Unreachable{}}},
        {200, exactly_limit + " ", true, TailscaleError{TailscaleError::Unreachable{}}},
        {500, exactly_limit + " ", false, TailscaleError{TailscaleError::ServiceError{500}}},
    };
    // The handler reads the index of the case to serve, which the loop sets before each request.
    std::atomic<std::size_t> current{0};
    auto server = serve(pki->server, [&](const HttpsRequest&) -> HttpsReply {
      const Case& c = cases[current];
      HttpsReply reply{c.status, c.body};
      reply.chunked = c.chunked;
      if (c.status == 302) reply.headers.emplace_back("Location", "https://127.0.0.1:1/elsewhere");
      return reply;
    });
    ASSERT_TRUE(server);
    auto api = api_of(*server);
    api.limits.time_limit = 120s;  // 10 MiB through TLS under the sanitizers on a loaded machine
    for (std::size_t i = 0; i < cases.size(); ++i) {
      current = i;
      const Case& c = cases[i];
      SCOPED_TRACE(::testing::Message() << "case " << i << ": status " << c.status << ", " << c.body.size() << " bytes");
      // Each case is one devices request with the bearer text t.
      auto r = tailscale_get_devices(api, "t");
      if (!c.expected) {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      // For an over-long body only the kind and the words of its message are compared.
      if (is<TailscaleError::Unreachable>(*c.expected)) {
        ASSERT_TRUE(is<TailscaleError::Unreachable>(r.error()));
        EXPECT_NE(std::get<TailscaleError::Unreachable>(r.error().kind).message.find("longer than"), std::string::npos);
      } else {
        EXPECT_EQ(r.error(), *c.expected);
      }
    }
    // The token request maps its statuses the same way and stops the fetch there.
    current = 1;
    auto refused = tailscale_fetch_devices(api, Credential{Credential::Oauth{"a", "b"}}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TailscaleError{TailscaleError::Rejected{}});
    current = 9;  // a token reply that is not one
    auto invalid = tailscale_fetch_devices(api, Credential{Credential::Oauth{"a", "b"}}, std::nullopt);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), TailscaleError{TailscaleError::InvalidResponse{}});
  });
}

TEST_F(TailscalePeer, AStalledServerEndsAtTheTimeLimit) {
  isolated([&] {
    std::atomic<int> stall{0};
    auto server = serve(pki->server, [&](const HttpsRequest&) -> HttpsReply {
      HttpsReply reply{200, R"({"devices":[)"};
      // Case 0 stalls before any reply, case 1 after the start of the body.
      reply.stall = stall == 0 ? HttpsReply::Stall::BeforeReply : HttpsReply::Stall::InBody;
      return reply;
    });
    ASSERT_TRUE(server);
    auto api = api_of(*server);
    api.limits.time_limit = 1s;  // the server never finishes: only the limit ends these
    for (int s : {0, 1}) {
      stall = s;
      auto r = tailscale_get_devices(api, "t");
      ASSERT_FALSE(r);
      EXPECT_TRUE(is<TailscaleError::Unreachable>(r.error())) << s;
    }
  });
}

TEST_F(TailscalePeer, OnlyACertificateOfATrustedAuthorityForTheHostIsAccepted) {
  auto ok = [](const HttpsRequest&) -> HttpsReply { return {200, kDevices}; };
  isolated([&] {
    // Both certificates are refused as Unreachable, before any request byte is sent.
    for (const auto* cert : {&pki->untrusted, &pki->wrong_name}) {
      auto server = serve(*cert, ok);
      ASSERT_TRUE(server);
      auto r = tailscale_get_devices(api_of(*server), "t");
      ASSERT_FALSE(r);
      EXPECT_TRUE(is<TailscaleError::Unreachable>(r.error()));
      // Nor the client's secret on the way to a token.
      auto o = tailscale_fetch_devices(api_of(*server), Credential{Credential::Oauth{"id", "secret"}}, std::nullopt);
      // The OAuth path is refused the same way, before its token request.
      ASSERT_FALSE(o);
      EXPECT_TRUE(is<TailscaleError::Unreachable>(o.error()));
      // Not a byte of either request was sent, not even a request line.
      EXPECT_EQ(server->bytes_received(), 0u);
    }
    // The same client accepts the certificate made from the test authority, so the refusals above
    // come from the certificates.
    auto good = serve(pki->server, ok);
    ASSERT_TRUE(good);
    EXPECT_TRUE(tailscale_get_devices(api_of(*good), "t"));
  });
  // Without the test authority in the system's bundle the same server is refused.
  isolated(
      [&] {
        // The same good server, run with no test bundle, so the refusal below comes from trust
        // alone.
        auto good = serve(pki->server, ok);
        ASSERT_TRUE(good);
        auto r = tailscale_get_devices(api_of(*good), "t");
        ASSERT_FALSE(r);
        EXPECT_TRUE(is<TailscaleError::Unreachable>(r.error()));
      },
      false);
}

TEST_F(TailscalePeer, TheStateLinksRefreshesAndUnlinksAgainstTheService) {
  isolated([&] {
    std::atomic<int> issued{0};
    auto server = serve(pki->server, [&](const HttpsRequest& r) -> HttpsReply {
      // The token reply carries no expires_in; the refresh below still reuses this token.
      if (r.target == "/api/v2/oauth/token") return {200, fmt::format(R"({{"access_token":"tok-{}"}})", ++issued)};
      return {200, kDevices};
    });
    ASSERT_TRUE(server);
    vt::testing::TempDir data("vt-tailnet-data");
    auto opened = vt::store::open_secret_store(data.path(), std::make_unique<vt::store::DevProtector>());
    ASSERT_TRUE(opened);
    auto secrets = std::make_shared<vt::base::Locked<vt::store::SecretStore>>(std::move(*opened));
    auto env = default_tailscale_environment(api_of(*server));
    env.save_credential = secret_store_saver(secrets);
    // The state starts with no credential; saving goes through the shared secret store.
    auto state = new_tailscale_state(std::nullopt, std::move(env));

    auto done = std::make_shared<std::atomic<int>>(0);
    RepaintHook repaint = std::make_shared<const std::function<void()>>([done] { ++*done; });
    // The tests take a use count of 1 as the sign that background work has dropped its references;
    // polls every 2 ms for up to 60 s.
    auto wait_idle = [&] {
      for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (state.use_count() == 1) return true;
        std::this_thread::sleep_for(2ms);
      }
      return false;
    };
    const Credential oauth{Credential::Oauth{"id", "secret"}};
    // Linking runs in the background, so wait_idle waits for it before the status is read.
    tailscale_connect(state, oauth, repaint);
    ASSERT_TRUE(wait_idle());
    auto st = tailscale_sheet_status(state);
    EXPECT_EQ(st.link_result, (LinkOutcome{LinkOutcome::Linked{}}));
    EXPECT_EQ(st.device_count, 2u);
    // Linking saved the credential into the secret store.
    EXPECT_EQ(credential_from_secrets(*secrets->lock()), oauth);

    tailscale_refresh(state, repaint);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(issued.load(), 1);  // the kept token served the refresh
    // Token, devices on connect, devices on refresh: three requests.
    EXPECT_EQ(server->requests().size(), 3u);
    EXPECT_FALSE(tailscale_sheet_status(state).last_error);

    // The devices as the tailnet section lists them: the saved one left out.
    vt::store::Computer saved;
    saved.host = "100.64.0.11";
    // The saved computer's host is build-pc's address, so that device is left out and only Studio
    // remains.
    auto rows = tailscale_device_rows(state, std::span<const vt::store::Computer>(&saved, 1), {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(vt::store::device_display_name(rows[0]), "Studio");
    // The row becomes a computer whose host is the device's IPv4 address, not the IPv6 one.
    EXPECT_EQ(vt::store::computer_from_device(rows[0]).host, "100.64.0.10");

    // Disconnecting takes effect at once: the status read right after shows no credential and no
    // devices.
    tailscale_disconnect(state);
    st = tailscale_sheet_status(state);
    EXPECT_FALSE(st.has_credential);
    EXPECT_EQ(st.device_count, 0u);
    // Reopening the store from disk shows the removal was persisted, not only dropped from memory.
    auto reopened = vt::store::open_secret_store(data.path(), std::make_unique<vt::store::DevProtector>());
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->get("tailscale"));
    // Connect and refresh together ran the repaint hook at least twice.
    EXPECT_GE(done->load(), 2);
  });
}

TEST_F(TailscalePeer, TailscaleIsOffUntilATailnetInterfaceHoldsAnAddress) {
  isolated(
      [&] {
        // Runs without the test authority; only the namespace's interfaces matter here.
        auto state = new_tailscale_state(std::nullopt);
        EXPECT_FALSE(tailscale_local_address_known(state));
        // A tailnet address on an interface of another name does not count.
        ASSERT_EQ(std::system("ip tuntap add vt-other0 mode tun && ip addr add 100.70.0.1/32 dev vt-other0"), 0);
        tailscale_refresh(state, nullptr);
        EXPECT_FALSE(tailscale_local_address_known(state));
        ASSERT_EQ(std::system("ip tuntap add tailscale0 mode tun && ip addr add 100.101.102.103/32 dev tailscale0"), 0);
        EXPECT_FALSE(tailscale_local_address_known(state));  // read again only by a refresh
        // The refresh rereads the interfaces and now finds tailscale0's address.
        tailscale_refresh(state, nullptr);
        ASSERT_TRUE(tailscale_local_address_known(state));
        EXPECT_EQ(tailscale_sheet_status(state).local_address, IpAddress::from_v4({100, 101, 102, 103}));
        ASSERT_EQ(std::system("ip link del tailscale0"), 0);
        // After the interface is removed, a refresh forgets the address.
        tailscale_refresh(state, nullptr);
        EXPECT_FALSE(tailscale_local_address_known(state));
      },
      false);
}

}  // namespace
}  // namespace vt::discovery
