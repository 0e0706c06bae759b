// The Tailscale client's pure parts and the Tailscale state with a scripted
// service (the fetches run on real threads; the test decides when each ends).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vt/discovery/tailscale_client.h"
#include "vt/discovery/tailscale_state.h"
#include "vt/store/secret_store.h"
#include "vt/testing/temp_dir.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;
using vt::store::Computer;

// Three credentials; the two keys differ only in text, so a test can tell which link's credential
// ended up stored or saved.
const Credential kOauth{Credential::Oauth{"client", "secret"}};
const Credential kKey{Credential::ApiKey{"tskey-api-1"}};
const Credential kOtherKey{Credential::ApiKey{"tskey-api-2"}};

Device device(std::string name, std::string address) {
  Device d;
  d.id = name;
  d.name = name + ".tail1234.ts.net.";
  d.addresses = {std::move(address)};
  return d;
}

// Token replies are accepted as an object or as a two-element array [token, expires_in], with
// trailing whitespace allowed. A null or missing expires_in reads as nullopt, and 1e999 is
// expected to read as 1e308. Duplicate keys, a second document, a quoted number, a non-string
// token, an empty body and 200000 nested brackets are all refused.
TEST(TailscaleClient, ReadsTokenReplies) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<double> expires_in;
  };
  const Case cases[] = {
      {R"({"access_token":"t","expires_in":3600})", true, 3600.0},
      {R"({"token_type":"Bearer","access_token":"t","scope":"devices:read","expires_in":3600.5})", true, 3600.5},
      {R"({"access_token":"t","expires_in":null})", true, std::nullopt},
      {R"({"access_token":"t"} )" "\r\n\t", true, std::nullopt},
      {R"(["t", 90])", true, 90.0},
      {R"({"access_token":"t","expires_in":1e999})", true, 1e308},
      {R"(["t"])", false, {}},
      {R"({"expires_in":3600})", false, {}},
      {R"({"access_token":"t","expires_in":"3600"})", false, {}},
      {R"({"access_token":7})", false, {}},
      {R"({"access_token":"t","access_token":"u"})", false, {}},
      {R"({"access_token":"t"} {"access_token":"u"})", false, {}},
      {"", false, {}},
      {std::string(200000, '['), false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.body);
    // Only the first 80 bytes go into the failure message, so the 200000-byte case stays readable.
    ASSERT_EQ(r.has_value(), c.ok) << c.body.substr(0, 80);
    if (c.ok) {
      EXPECT_EQ(r->access_token, "t");
      EXPECT_EQ(r->expires_in, c.expires_in) << c.body;
    }
  }
  // The refusal of a short array names the target struct and the element count it needs.
  auto short_array = parse_token_response(R"(["t"])");
  EXPECT_NE(short_array.error().message.find("struct TokenResponse with 2 elements"), std::string::npos);
}

// A lifetime is expires_in minus 60 seconds, but never less than 60. So 3600 gives 3540, and 90
// would give 30, which is raised to 60, as are 30 and -5. A missing value counts as 3600, so it
// gives 3540.
TEST(TailscaleClient, TokenLifetimeKeepsAMinuteInHand) {
  EXPECT_EQ(token_lifetime(3600.0).count(), 3540.0);
  EXPECT_EQ(token_lifetime(3600.5).count(), 3540.5);
  EXPECT_EQ(token_lifetime(90.0).count(), 60.0);
  EXPECT_EQ(token_lifetime(30.0).count(), 60.0);
  EXPECT_EQ(token_lifetime(-5.0).count(), 60.0);
  EXPECT_EQ(token_lifetime(std::nullopt).count(), 3540.0);
  // A lifetime that no clock could hold is cut, and adding it to now is safe.
  auto huge = std::chrono::duration_cast<std::chrono::steady_clock::duration>(token_lifetime(1e308));
  // Converting 1e308 seconds to the clock's tick type and adding it to now must not wrap below
  // now, so token_lifetime has to cap very large values.
  EXPECT_GT(std::chrono::steady_clock::now() + huge, std::chrono::steady_clock::now());
}

// A host is only an authority: host, IPv4 or bracketed IPv6, with an optional port. Characters
// that would add a path, query, user info, fragment or space are refused.
TEST(TailscaleClient, RefusesHostsAndHeaderValuesThatChangeTheRequest) {
  EXPECT_TRUE(is_valid_api_host("api.tailscale.com"));
  EXPECT_TRUE(is_valid_api_host("127.0.0.1:8443"));
  EXPECT_TRUE(is_valid_api_host("[::1]:8443"));
  for (const char* bad : {"", "evil.test/x?", "user@host", "host#frag", "a b"}) EXPECT_FALSE(is_valid_api_host(bad));
  EXPECT_EQ(TailscaleApi{}.base_url(), "https://api.tailscale.com/api/v2/");

  // Tab is allowed in a header value. CR, LF, NUL and DEL are refused, because each could split or
  // end the header line.
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef"));
  EXPECT_FALSE(is_valid_header_value("Bearer abc\r\nX-Injected: 1"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  // Such a token fails before anything is sent (no server listens here).
  TailscaleApi api;
  // Port 9 is used so nothing answers; the test still passes because the header check fails first,
  // with a message that mentions "header".
  api.host = "127.0.0.1:9";
  auto r = tailscale_get_devices(api, "abc\ndef");
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<TailscaleError::Unreachable>(r.error().kind));
  EXPECT_NE(std::get<TailscaleError::Unreachable>(r.error().kind).message.find("header"), std::string::npos);
}

// ---------------------------------------------------------------- the state

// A service whose fetches wait until the test answers them, one by one.
struct ScriptedService {
  // Each call records the credential and cached token the state handed to fetch, so tests can
  // check what was passed on.
  struct Call {
    Credential credential;
    std::optional<CachedToken> token;
  };
  // m guards every field below; cv wakes both blocked fetches and test waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  // Answers stay here until the matching call takes them, so an answer may be given before its
  // call arrives.
  std::map<std::size_t, FetchResult> answers;  // by call index
  std::size_t next_answer = 0;
  // One entry per save_credential call; nullopt means the secret was removed.
  std::vector<std::optional<Credential>> saved;
  std::optional<IpAddress> address;
  int repaints = 0;
  // While positive, start_thread throws instead of starting a thread, and decrements this count
  // each time.
  int threads_to_refuse = 0;

  // Calls are numbered in the order they reach fetch, so call 0 is the first fetch to arrive. The
  // notify lets wait_calls see the new call, and the fetch then blocks until answer() supplies
  // that index.
  FetchResult fetch(const Credential& c, std::optional<CachedToken> t) {
    std::unique_lock lock(m);
    std::size_t index = calls.size();
    calls.push_back({c, t});
    cv.notify_all();
    cv.wait(lock, [&] { return answers.contains(index); });
    FetchResult r = std::move(answers.at(index));
    answers.erase(index);
    return r;
  }
  // Answers the given call, or the next call not answered yet.
  void answer(FetchResult r, std::optional<std::size_t> call = std::nullopt) {
    std::lock_guard lock(m);
    // Without an index, answers go to calls 0, 1, 2… in turn; answers given with an explicit index
    // do not move this counter.
    std::size_t index = call ? *call : next_answer++;
    answers.emplace(index, std::move(r));
    cv.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(m);
    // The 60-second bound turns a hang into a false return, which the tests then fail with
    // ASSERT_TRUE.
    return cv.wait_for(lock, 60s, [&] { return pred(); });
  }
};

class TailscaleStateTest : public ::testing::Test {
 protected:
  // The service is shared, so lambdas on detached fetch threads keep it alive even if the fixture
  // goes first.
  std::shared_ptr<ScriptedService> svc = std::make_shared<ScriptedService>();
  RepaintHook repaint;

  // The repaint hook counts under the service mutex and notifies, so a wait_for predicate can
  // observe repaints.
  TailscaleStateTest() {
    auto s = svc;
    repaint = std::make_shared<const std::function<void()>>([s] {
      std::lock_guard lock(s->m);
      ++s->repaints;
      s->cv.notify_all();
    });
  }

  // Fetches go to the scripted service and the address comes from svc->address. A saver passed in
  // (such as a secret-store one) replaces the default recorder.
  TailscaleEnvironment env(CredentialSaver saver = {}) {
    TailscaleEnvironment e;
    auto s = svc;
    e.fetch = [s](const Credential& c, std::optional<CachedToken> t) { return s->fetch(c, std::move(t)); };
    e.tailnet_address = [s] {
      std::lock_guard lock(s->m);
      return s->address;
    };
    e.start_thread = [s](std::function<void()> body) {
      {
        std::lock_guard lock(s->m);
        if (s->threads_to_refuse > 0) {
          --s->threads_to_refuse;
          // errc::resource_unavailable_try_again is what std::thread throws when it cannot create
          // a thread. The lock_guard is released as the exception unwinds.
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
      }
      // Detached, so the only sign a fetch has ended is the state's handle count (see wait_idle).
      std::thread(std::move(body)).detach();
    };
    e.save_credential = saver ? std::move(saver) : [s](const std::optional<Credential>& c) {
      std::lock_guard lock(s->m);
      s->saved.push_back(c);
    };
    return e;
  }

  // Takes a snapshot of the call count under the lock, because fetch threads append concurrently.
  std::size_t calls() {
    std::lock_guard lock(svc->m);
    return svc->calls.size();
  }
  bool wait_calls(std::size_t n) {
    return svc->wait_for([&] { return svc->calls.size() >= n; });
  }
  // Until every fetch thread has let go of the state.
  static bool wait_idle(const TailscaleHandle& h) {
    // Each fetch thread holds a copy of the handle, so a use count of 1 means only the test's copy
    // remains. It polls every millisecond for up to 20 seconds.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (h.use_count() == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

FetchResult devices_of(std::vector<Device> devices, std::optional<CachedToken> token = std::nullopt) {
  return FetchedDevices{std::move(devices), std::move(token)};
}
// Wraps an error as a failed FetchResult, the unexpected side of the expected.
FetchResult failure(TailscaleError e) { return std::unexpected(std::move(e)); }

TEST_F(TailscaleStateTest, RefreshWithoutALinkOnlyReadsTheAddressAndAtMostOneRefreshRuns) {
  // The address is read when the state is created, before any refresh.
  svc->address = IpAddress::from_v4({100, 101, 102, 103});
  auto h = new_tailscale_state(std::nullopt, env());
  EXPECT_TRUE(tailscale_local_address_known(h));
  svc->address.reset();  // Tailscale switched off between two refreshes
  // Without a credential, a refresh only rereads the address; the fetch count stays zero.
  tailscale_refresh(h, repaint);
  EXPECT_FALSE(tailscale_local_address_known(h));
  EXPECT_EQ(calls(), 0u);

  auto linked = new_tailscale_state(kKey, env());
  tailscale_refresh(linked, repaint);
  // The second refresh comes while the first fetch is still blocked, and it must not start another
  // fetch.
  tailscale_refresh(linked, repaint);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(tailscale_sheet_status(linked).fetching);
  svc->answer(devices_of({device("a", "100.64.0.1")}));
  // The status is read only after the fetch thread has let go, so its writes are complete.
  ASSERT_TRUE(wait_idle(linked));
  EXPECT_EQ(calls(), 1u);
  auto st = tailscale_sheet_status(linked);
  EXPECT_FALSE(st.fetching);
  EXPECT_EQ(st.device_count, 1u);
}

TEST_F(TailscaleStateTest, LinkOutcomesAndTheRefreshToken) {
  auto h = new_tailscale_state(std::nullopt, env());
  // A refused key: the failure is the link's, nothing is stored or saved.
  tailscale_connect(h, kKey, repaint);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(tailscale_sheet_status(h).fetching);
  svc->answer(failure({TailscaleError::Rejected{}}));
  ASSERT_TRUE(wait_idle(h));
  auto st = tailscale_sheet_status(h);
  EXPECT_EQ(st.link_result, (LinkOutcome{LinkOutcome::Failed{{TailscaleError::Rejected{}}}}));
  EXPECT_FALSE(st.has_credential);
  EXPECT_FALSE(st.fetching);
  EXPECT_TRUE(svc->saved.empty());

  // An OAuth link always asks for a new token, and keeps the one it got.
  CachedToken token{"tok", std::chrono::steady_clock::now() + 1h};
  tailscale_connect(h, kOauth, repaint);
  ASSERT_TRUE(wait_calls(2));
  // Call index 1 is the OAuth link; it passes no cached token.
  EXPECT_FALSE(svc->calls[1].token);
  svc->answer(devices_of({device("a", "100.64.0.1"), device("b", "100.64.0.2")}, token));
  ASSERT_TRUE(wait_idle(h));
  st = tailscale_sheet_status(h);
  EXPECT_EQ(st.link_result, (LinkOutcome{LinkOutcome::Linked{}}));
  EXPECT_EQ(st.device_count, 2u);
  // The stored credential is compared in its JSON form, as produced by credential_to_json.
  EXPECT_EQ(tailscale_stored_credential(h), vt::store::credential_to_json(kOauth));
  ASSERT_EQ(svc->saved.size(), 1u);
  EXPECT_EQ(svc->saved[0], kOauth);

  // A refresh hands the kept token on; its failure keeps devices and token.
  tailscale_refresh(h, repaint);
  ASSERT_TRUE(wait_calls(3));
  EXPECT_EQ(svc->calls[2].token, token);
  svc->answer(failure({TailscaleError::ServiceError{500}}));
  ASSERT_TRUE(wait_idle(h));
  st = tailscale_sheet_status(h);
  EXPECT_EQ(st.last_error, (TailscaleError{TailscaleError::ServiceError{500}}));
  EXPECT_EQ(st.device_count, 2u);
  // state is a locked wrapper; lock() gives direct access to the cached token.
  EXPECT_EQ(h->state.lock()->cached_token, token);

  // A failed link leaves the earlier link in place; a good one clears the refresh error.
  tailscale_connect(h, kOtherKey, repaint);
  ASSERT_TRUE(wait_calls(4));
  svc->answer(failure({TailscaleError::Unreachable{"timed out"}}));
  ASSERT_TRUE(wait_idle(h));
  EXPECT_EQ(tailscale_stored_credential(h), vt::store::credential_to_json(kOauth));
  tailscale_connect(h, kOtherKey, repaint);
  ASSERT_TRUE(wait_calls(5));
  svc->answer(devices_of({}));
  ASSERT_TRUE(wait_idle(h));
  st = tailscale_sheet_status(h);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(tailscale_stored_credential(h), vt::store::credential_to_json(kOtherKey));
  // Replacing an OAuth link with a key drops the token kept for the OAuth client.
  EXPECT_FALSE(h->state.lock()->cached_token);  // an API key keeps no token
}

// A refresh (call 0) and an OAuth link (call 1) are both in flight when the unlink happens. Both
// later succeed with devices and tokens, yet neither may restore the credential, devices, token or
// outcome.
TEST_F(TailscaleStateTest, UnlinkWhileFetchesRunStaysUnlinked) {
  auto h = new_tailscale_state(kKey, env());
  tailscale_refresh(h, repaint);
  tailscale_connect(h, kOauth, repaint);
  ASSERT_TRUE(wait_calls(2));
  tailscale_disconnect(h);
  auto st = tailscale_sheet_status(h);
  EXPECT_FALSE(st.has_credential);
  EXPECT_TRUE(st.fetching);  // they still run
  svc->answer(devices_of({device("a", "100.64.0.1")}, CachedToken{"tok", std::chrono::steady_clock::now() + 1h}));
  svc->answer(devices_of({device("b", "100.64.0.2")}, CachedToken{"tok", std::chrono::steady_clock::now() + 1h}));
  ASSERT_TRUE(wait_idle(h));
  st = tailscale_sheet_status(h);
  EXPECT_FALSE(st.has_credential);
  EXPECT_FALSE(st.fetching);
  EXPECT_EQ(st.device_count, 0u);
  EXPECT_FALSE(st.link_result);
  EXPECT_FALSE(st.last_error);
  EXPECT_FALSE(h->state.lock()->cached_token);
  EXPECT_EQ(tailscale_stored_credential(h), std::nullopt);
  // The secret was removed and never written again.
  ASSERT_EQ(svc->saved.size(), 1u);
  // The single save is the removal made by tailscale_disconnect itself.
  EXPECT_EQ(svc->saved[0], std::nullopt);

  // A link started after the unlink counts as usual.
  tailscale_connect(h, kKey, repaint);
  ASSERT_TRUE(wait_calls(3));
  svc->answer(devices_of({device("c", "100.64.0.3")}));
  ASSERT_TRUE(wait_idle(h));
  EXPECT_TRUE(tailscale_sheet_status(h).has_credential);
}

// A refresh started under kKey finishes after a link to kOtherKey has succeeded. Its devices must
// not replace the link's.
TEST_F(TailscaleStateTest, ARefreshOfAnEarlierLinkStoresNothing) {
  auto h = new_tailscale_state(kKey, env());
  tailscale_refresh(h, repaint);
  ASSERT_TRUE(wait_calls(1));
  tailscale_connect(h, kOtherKey, repaint);
  ASSERT_TRUE(wait_calls(2));
  {
    std::lock_guard lock(svc->m);
    ASSERT_EQ(svc->calls[0].credential, kKey);
  }
  // The link ends first; the refresh of the earlier key ends after it.
  svc->answer(devices_of({device("new", "100.64.0.9")}), 1);
  // Waiting for the save ensures the link has fully finished before the older refresh is released.
  ASSERT_TRUE(svc->wait_for([&] { return svc->saved.size() == 1; }));
  svc->answer(devices_of({device("old1", "100.64.0.1"), device("old2", "100.64.0.2")}), 0);
  ASSERT_TRUE(wait_idle(h));
  EXPECT_EQ(tailscale_stored_credential(h), vt::store::credential_to_json(kOtherKey));
  auto s = h->state.lock();
  ASSERT_EQ(s->tailnet_devices.size(), 1u);
  EXPECT_EQ(s->tailnet_devices[0].id, "new");
}

// The fetch thread saves through secret_store_saver after the state and its handle have gone out
// of scope.
TEST_F(TailscaleStateTest, ALinkThatEndsAfterTheSheetClosedIsInTheSecretsFile) {
  vt::testing::TempDir dir("vt-tailnet");
  {
    auto opened = vt::store::open_secret_store(dir.path(), std::make_unique<vt::store::DevProtector>());
    ASSERT_TRUE(opened);
    auto secrets = std::make_shared<vt::base::Locked<vt::store::SecretStore>>(std::move(*opened));
    auto h = new_tailscale_state(std::nullopt, env(secret_store_saver(secrets)));
    tailscale_connect(h, kOauth, repaint);
    ASSERT_TRUE(wait_calls(1));
    // The sheet is closed; nothing but the fetch thread acts from here on.
    svc->answer(devices_of({device("a", "100.64.0.1")}));
    ASSERT_TRUE(wait_idle(h));
  }
  auto reopened = vt::store::open_secret_store(dir.path(), std::make_unique<vt::store::DevProtector>());
  ASSERT_TRUE(reopened);
  // credential_from_secrets reads back the credential the fetch thread saved.
  EXPECT_EQ(credential_from_secrets(*reopened), kOauth);

  // Unlink removes it from the file at once.
  auto secrets = std::make_shared<vt::base::Locked<vt::store::SecretStore>>(std::move(*reopened));
  auto h = new_tailscale_state(credential_from_secrets(*secrets->lock()), env(secret_store_saver(secrets)));
  tailscale_disconnect(h);
  auto again = vt::store::open_secret_store(dir.path(), std::make_unique<vt::store::DevProtector>());
  ASSERT_TRUE(again);
  // The credential is kept under the "tailscale" entry; after the unlink a fresh open finds
  // nothing there.
  EXPECT_FALSE(again->get("tailscale"));
}

TEST_F(TailscaleStateTest, APoisonedLockOrARefusedThreadIsAFaultNotAnAbort) {
  {
    std::lock_guard lock(svc->m);
    // Two refusals: both the connect and the first refresh fail to start, and the second refresh
    // gets a thread.
    svc->threads_to_refuse = 2;
  }
  auto h = new_tailscale_state(kKey, env());
  tailscale_connect(h, kOauth, repaint);
  auto st = tailscale_sheet_status(h);
  EXPECT_EQ(st.fault, TailscaleFault::ThreadStartFailed);
  EXPECT_FALSE(st.fetching);
  tailscale_refresh(h, repaint);
  st = tailscale_sheet_status(h);
  EXPECT_EQ(st.fault, TailscaleFault::ThreadStartFailed);
  EXPECT_FALSE(st.fetching);
  // The next fetch that starts clears the fault.
  tailscale_refresh(h, repaint);
  // The fault is cleared as the thread starts, before its fetch is answered.
  EXPECT_FALSE(tailscale_sheet_status(h).fault);
  svc->answer(devices_of({device("a", "100.64.0.1")}));
  ASSERT_TRUE(wait_idle(h));

  // A thread that failed while holding the lock.
  try {
    // Throwing while the guard is held marks the state as poisoned, as the assertion below
    // confirms.
    auto s = h->state.lock();
    throw std::runtime_error("failed while holding the state");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(h->state.is_poisoned());
  st = tailscale_sheet_status(h);
  EXPECT_EQ(st.fault, TailscaleFault::StatePoisoned);
  EXPECT_FALSE(tailscale_stored_credential(h));
  // While poisoned, every reader returns its empty value instead of throwing.
  EXPECT_TRUE(tailscale_device_rows(h, {}, {}).empty());
  EXPECT_FALSE(tailscale_local_address_known(h));
  tailscale_refresh(h, repaint);  // skipped
  tailscale_connect(h, kOauth, repaint);  // runs, stores nothing
  // The connect is the second fetch overall; the refresh before it started none.
  ASSERT_TRUE(wait_calls(2));
  svc->answer(devices_of({}));
  ASSERT_TRUE(wait_idle(h));
  tailscale_disconnect(h);
  // Still two calls: the poisoned refresh never fetched.
  EXPECT_EQ(calls(), 2u);
  ASSERT_FALSE(svc->saved.empty());
  // The removal goes through save_credential even though the state cannot be updated.
  EXPECT_EQ(svc->saved.back(), std::nullopt);  // the secret still goes
}

TEST_F(TailscaleStateTest, DeviceRowsLeaveOutSavedComputersAndThisPc) {
  svc->address = IpAddress::from_v4({100, 64, 0, 1});
  auto h = new_tailscale_state(kKey, env());
  tailscale_refresh(h, repaint);
  ASSERT_TRUE(wait_calls(1));
  svc->answer(devices_of({device("self", "100.64.0.1"), device("saved", "100.64.0.2"), device("new", "100.64.0.3")}));
  ASSERT_TRUE(wait_idle(h));
  Computer saved;
  saved.host = "100.64.0.2";
  auto rows = tailscale_device_rows(h, std::span<const Computer>(&saved, 1), {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "new");
}

}  // namespace
}  // namespace vt::discovery
