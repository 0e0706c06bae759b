// The tailnet in the library window: the Tailscale sheet links with a token
// against an HTTPS server of the test's own (its certificate authority made
// for the test and trusted only inside a private mount namespace), the tailnet
// section lists the devices, Connect saves one and opens a session to
// vt-fake-vnc on its address, Unlink forgets everything; the Tailscale-off
// banner follows a tailnet interface in the namespace; faults of the state
// show in the sheet.
//
// The tests that need namespaces run in a fresh copy of this program (a child
// forked from a process that already drew with Mesa could hang on its
// threads), which enters private mount and network namespaces first.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "fake_vnc_server.h"
#include "vt/discovery/tailscale_state.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/store/library.h"
#include "vt/store/secret_store.h"
#include "vt/testing/https_peer.h"
#include "vt/testing/temp_dir.h"

extern char** environ;

namespace vt::app {
namespace {

using gui_testing::AppDriver;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kInnerVariable = "VT_TAILNET_GUI_INNER";
const std::string kMid = " \xC2\xB7 ";

bool in_copy() { return std::getenv(kInnerVariable) != nullptr; }

// Runs `test` alone in a fresh copy of this program; skips without root or
// namespaces.
void run_in_copy(const std::string& test) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> env_text{std::string(kInnerVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env_text.emplace_back(*e);  // no sharding, no report file
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (rc == vt::testing::kIsolationUnavailable) GTEST_SKIP() << "cannot make private namespaces here";
  EXPECT_EQ(rc, 0) << "the copy of the test failed (see its output above)";
}

void isolate(const fs::path& bundle) {
  if (auto entered = vt::testing::enter_isolation(bundle); !entered) {
    std::fprintf(stderr, "isolation: %s\n", entered.error().c_str());
    std::_Exit(vt::testing::kIsolationUnavailable);
  }
}

// Draws frames until `done` holds (up to `limit`).
bool frames_until(AppDriver& d, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return gui_testing::frames_until(d, limit, done);
}

// Waits without drawing.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Puts the X server's pointer at `p` in the window for `act`, then back where
// it was (the display is shared with the other tests of this process).
void warp_and(AppDriver& d, ImVec2 p, const std::function<void()>& act) {
  int x = 0, y = 0;
  SDL_GetGlobalMouseState(&x, &y);
  SDL_WarpMouseInWindow(d.shell().window(), static_cast<int>(p.x), static_cast<int>(p.y));
  d.frame();
  act();
  SDL_WarpMouseGlobal(x, y);
  d.frame();
}

// Clicks the centre of the widget `find` gives once the window has settled
// (a sheet takes a frame or two to find its size and place), with the X
// server's own pointer put there first so that a late enter or motion event
// of the display cannot move the pointer away between the driver's events.
bool click_found(AppDriver& d, const std::function<std::optional<ui::RecordedWidget>()>& find) {
  d.frame(3);
  const auto w = find();
  if (!w) return false;
  const ImVec2 p = w->centre();
  warp_and(d, p, [&] { d.click(p); });
  return true;
}
bool click(AppDriver& d, std::string_view text) {
  return click_found(d, [&] { return d.find(text); });
}
bool click_id(AppDriver& d, std::string_view id) {
  return click_found(d, [&] { return d.seen().find_id(id); });
}

// Holds the devices replies while closed.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  void set(bool is_open) {
    {
      std::lock_guard lock(m);
      open = is_open;
    }
    cv.notify_all();
  }
  int waiters() {
    std::lock_guard lock(m);
    return waiting;
  }
};

const std::string kDevices = R"({"devices":[
  {"id":"1","name":"lab.tail1234.ts.net.","hostname":"lab","os":"linux","addresses":["127.0.0.1"],"connectedToControl":true},
  {"id":"2","name":"build-pc.tail1234.ts.net.","hostname":"build-pc","os":"windows","addresses":["100.64.0.11"],"connectedToControl":false}
]})";

std::optional<std::string> saved_secret(const fs::path& data) {
  auto store = store::open_secret_store(data, std::make_unique<store::DpapiProtector>());
  if (!store) return "unreadable";
  return store->get("tailscale");
}

TEST(TailnetGui, LinkListConnectAndUnlink) {
  if (!in_copy()) return run_in_copy("TailnetGui.LinkListConnectAndUnlink");
  vt::testing::TempDir dir("vt-tailnet-gui");
  auto pki = vt::testing::make_test_pki(dir.path());
  ASSERT_TRUE(pki) << pki.error();
  isolate(pki->bundle);

  Gate gate;
  auto server = vt::testing::HttpsServer::start(pki->server, [&](const vt::testing::HttpsRequest& r) {
    vt::testing::HttpsReply reply;
    if (r.target != "/api/v2/tailnet/-/devices") {
      reply.status = 404;
      return reply;
    }
    const auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second != "Bearer tskey-api-good") {
      reply.status = 401;
      return reply;
    }
    gate.pass();
    reply.body = kDevices;
    return reply;
  });
  ASSERT_TRUE(server) << server.error();
  ::setenv("VANTREL_TAILSCALE_API_HOST", (*server)->host().c_str(), 1);
  vt::testing::FakeVncOptions vnc_options;
  vnc_options.port = 5900;  // the port a computer made from a device gets
  vt::testing::FakeVncServer vnc(vnc_options);

  const fs::path data = dir.path() / "data";
  Options options;
  options.store = data;
  {
    AppDriver d(options);
    LibraryView& view = d.app().library_view;
    d.frame(2);
    view.tailscale_sheet = TailscaleForm{};  // what the library menu's "Tailscale…" does
    d.frame(2);
    EXPECT_TRUE(d.shows("Off on this PC"));
    ASSERT_TRUE(d.find("Link Tailscale"));
    EXPECT_FALSE(d.find("Link Tailscale")->enabled);

    // A refused token: the error under the form, nothing linked.
    ASSERT_TRUE(click(d, "API Access Token"));
    d.frame();
    ASSERT_TRUE(click_id(d, "##tailscale-token"));
    d.type_text("  tskey-api-bad  ");
    d.frame(2);
    ASSERT_TRUE(d.find("Link Tailscale")->enabled);
    ASSERT_TRUE(click(d, "Link Tailscale"));
    ASSERT_TRUE(frames_until(d, [&] { return d.seen().shows_part("Tailscale rejected the credentials"); }));
    EXPECT_EQ((*server)->requests().back().headers["authorization"], "Bearer tskey-api-bad");  // trimmed
    EXPECT_FALSE(saved_secret(data));

    // A good token whose link ends after the sheet was closed: saved at once.
    view.tailscale_sheet->token = "tskey-api-good";
    gate.set(false);
    d.frame();
    ASSERT_TRUE(click(d, "Link Tailscale"));
    ASSERT_TRUE(frames_until(d, [&] { return d.shows("Checking\xE2\x80\xA6") && gate.waiters() == 1; }));
    ASSERT_TRUE(click(d, "Done"));
    d.frame();
    EXPECT_FALSE(view.tailscale_sheet);
    gate.set(true);
    ASSERT_TRUE(wait_until([&] { return discovery::tailscale_sheet_status(view.tailscale).has_credential; }));
    EXPECT_EQ(saved_secret(data), R"({"kind":"apiKey","key":"tskey-api-good"})");

    // The tailnet section; Connect saves the device and connects to its address.
    ASSERT_TRUE(frames_until(d, [&] { return d.shows("FROM YOUR TAILNET"); }));
    EXPECT_TRUE(d.shows("lab"));
    EXPECT_TRUE(d.shows("linux" + kMid + "127.0.0.1"));
    EXPECT_TRUE(d.shows("build-pc"));
    EXPECT_TRUE(d.shows("windows" + kMid + "100.64.0.11"));
    ASSERT_TRUE(click_id(d, "Connect##connect-ts-1"));
    d.frame();
    ASSERT_EQ(view.library.computers.size(), 1u);
    EXPECT_EQ(view.library.computers[0].name, "lab");
    EXPECT_EQ(view.library.computers[0].host, "127.0.0.1");
    auto on_disk = store::open_library(data);
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->computers.size(), 1u);  // written before the connect
    EXPECT_EQ(on_disk->computers[0].id, view.library.computers[0].id);
    ASSERT_TRUE(d.app().sessions && (d.app().sessions->host() || d.app().sessions->vnc()));
    EXPECT_TRUE(frames_until(d, [&] { return vnc.connections() >= 1; }, 60s)) << "no session reached vt-fake-vnc";
    d.app().sessions->end_session();
    d.frame(2);
    EXPECT_FALSE(d.shows("linux" + kMid + "127.0.0.1"));  // saved: a card now, not a row
    EXPECT_TRUE(d.shows("build-pc"));

    // Unlink while a refresh runs: it stays unlinked.
    view.tailscale_sheet = TailscaleForm{};
    d.frame(2);
    EXPECT_TRUE(d.shows("Linked to your tailnet" + kMid + "2"));
    gate.set(false);
    ASSERT_TRUE(click(d, "Refresh"));
    ASSERT_TRUE(frames_until(d, [&] { return gate.waiters() == 1; }));
    ASSERT_TRUE(click(d, "Unlink Tailscale"));
    d.frame();
    gate.set(true);
    ASSERT_TRUE(wait_until([&] { return !discovery::tailscale_sheet_status(view.tailscale).fetching; }));
    d.frame(2);
    const auto status = discovery::tailscale_sheet_status(view.tailscale);
    EXPECT_FALSE(status.has_credential);
    EXPECT_EQ(status.device_count, 0u);
    EXPECT_TRUE(d.shows("Link Tailscale"));
    EXPECT_FALSE(saved_secret(data));
    ASSERT_TRUE(click(d, "Done"));
    d.frame(2);
    EXPECT_FALSE(d.shows("FROM YOUR TAILNET"));
    EXPECT_FALSE(d.shows("build-pc"));
  }
  gate.set(true);
}

TEST(TailnetGui, LinkWithAnOauthClientSendsTheTrimmedTexts) {
  if (!in_copy()) return run_in_copy("TailnetGui.LinkWithAnOauthClientSendsTheTrimmedTexts");
  vt::testing::TempDir dir("vt-tailnet-gui");
  auto pki = vt::testing::make_test_pki(dir.path());
  ASSERT_TRUE(pki) << pki.error();
  isolate(pki->bundle);
  auto server = vt::testing::HttpsServer::start(pki->server, [&](const vt::testing::HttpsRequest& r) {
    vt::testing::HttpsReply reply;
    if (r.target == "/api/v2/oauth/token" && r.body == "client_id=id-1&client_secret=s3cret&grant_type=client_credentials") {
      reply.body = R"({"access_token":"tok","expires_in":3600})";
    } else if (r.target == "/api/v2/tailnet/-/devices" && r.headers.count("authorization") &&
               r.headers.at("authorization") == "Bearer tok") {
      reply.body = kDevices;
    } else {
      reply.status = 401;
    }
    return reply;
  });
  ASSERT_TRUE(server) << server.error();
  ::setenv("VANTREL_TAILSCALE_API_HOST", (*server)->host().c_str(), 1);
  const fs::path data = dir.path() / "data";
  Options options;
  options.store = data;
  AppDriver d(options, {1280, 800, 1.0f, true}, Language::Italian);
  LibraryView& view = d.app().library_view;
  view.tailscale_sheet = TailscaleForm{};
  d.frame(2);
  ASSERT_TRUE(click_id(d, "##tailscale-client-id"));
  d.type_text("  id-1 ");
  ASSERT_TRUE(click_id(d, "##tailscale-client-secret"));
  d.type_text("   ");
  d.frame(2);
  EXPECT_FALSE(d.find("Collega Tailscale")->enabled);  // a secret of blanks only
  d.type_text(" s3cret ");
  ASSERT_TRUE(click(d, "Collega Tailscale"));
  ASSERT_TRUE(frames_until(d, [&] { return d.shows("Collegato alla tua tailnet" + kMid + "2"); }));
  EXPECT_EQ(saved_secret(data), R"({"kind":"oauth","clientId":"id-1","clientSecret":"s3cret"})");
  ASSERT_TRUE(click(d, "Fine"));
  ASSERT_TRUE(frames_until(d, [&] { return d.shows("DALLA TUA TAILNET"); }));
}

TEST(TailnetGui, TheOffBannerFollowsATailnetInterface) {
  if (!in_copy()) return run_in_copy("TailnetGui.TheOffBannerFollowsATailnetInterface");
  isolate({});
  Options options;
  options.ephemeral = true;
  AppDriver d(options);
  LibraryView& view = d.app().library_view;
  view.library.computers.push_back(store::new_computer("Studio", "100.101.12.20"));
  const std::string warning = "Tailscale is off on this PC: computers saved with their Tailscale address can't be reached.";
  d.frame(2);
  EXPECT_TRUE(d.shows(warning));
  ASSERT_TRUE(click(d, "Tailscale\xE2\x80\xA6"));  // opens the sheet
  d.frame(2);
  ASSERT_TRUE(view.tailscale_sheet);
  EXPECT_TRUE(d.shows("Off on this PC"));

  // a TUN interface, as Tailscale makes one
  ASSERT_EQ(std::system("ip tuntap add dev tailscale0 mode tun && ip addr add 100.64.0.5/32 dev tailscale0 && "
                        "ip link set tailscale0 up"),
            0);
  discovery::tailscale_refresh(view.tailscale, view.repaint);  // what Refresh does
  d.frame(2);
  EXPECT_TRUE(d.shows("On for this PC" + kMid + "100.64.0.5"));
  ASSERT_TRUE(click(d, "Done"));
  d.frame(2);
  EXPECT_FALSE(d.shows(warning));

  ASSERT_EQ(std::system("ip link del tailscale0"), 0);
  discovery::tailscale_refresh(view.tailscale, view.repaint);
  d.frame(2);
  EXPECT_TRUE(d.shows(warning));
}

TEST(TailnetGui, FaultsOfTheStateShowInTheSheet) {
  Options options;
  options.ephemeral = true;
  AppDriver d(options);
  LibraryView& view = d.app().library_view;
  discovery::TailscaleEnvironment env;
  env.tailnet_address = [] { return std::nullopt; };
  env.fetch = [](const store::Credential&, std::optional<discovery::CachedToken>) -> discovery::FetchResult {
    return std::unexpected(discovery::TailscaleError{discovery::TailscaleError::InvalidResponse{}});
  };
  env.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  view.tailscale = discovery::new_tailscale_state(std::nullopt, env);
  view.tailscale_sheet = TailscaleForm{};
  view.tailscale_sheet->kind = TailscaleForm::Kind::ApiAccessToken;
  view.tailscale_sheet->token = "tskey-api-x";
  d.frame(2);
  ASSERT_TRUE(click(d, "Link Tailscale"));
  d.frame(2);
  EXPECT_TRUE(d.shows("Tailscale can't be reached: the system could not start a background task"));
  EXPECT_TRUE(d.find("Link Tailscale"));  // not left "Checking…"

  view.tailscale->state.poison();
  d.frame(2);
  EXPECT_TRUE(d.seen().shows_part("the Tailscale state failed"));
  ASSERT_TRUE(click(d, "Done"));
  d.frame();
  EXPECT_FALSE(view.tailscale_sheet);
}

TEST(TailnetGui, NetworkRowsSaveOnConnectOrOpenTheEditor) {
  Options options;
  options.demo = true;
  AppDriver d(options);
  LibraryView& view = d.app().library_view;
  d.frame(2);
  EXPECT_TRUE(d.shows("ON YOUR NETWORK"));
  EXPECT_FALSE(d.shows("Searching\xE2\x80\xA6"));  // no scan runs in the sample
  EXPECT_TRUE(d.shows("VNC Server" + kMid + "192.168.1.60"));
  EXPECT_TRUE(d.shows("Mac with Vantrel"));
  EXPECT_TRUE(d.shows("PC with Vantrel"));
  const std::size_t saved = view.library.computers.size();

  // "Edit Before Saving" from the row's menu: the editor on a new computer, nothing stored.
  const auto row = d.seen().find_id("##row-ip-192.168.1.60");
  ASSERT_TRUE(row);
  const ImVec2 on_row(row->min.x + 60, row->centre().y);
  warp_and(d, on_row, [&] { d.click(on_row, SDL_BUTTON_RIGHT); });
  ASSERT_TRUE(click(d, "Edit Before Saving"));
  d.frame();
  ASSERT_TRUE(view.editor);
  EXPECT_EQ(view.editor->computer.host, "192.168.1.60");
  EXPECT_TRUE(view.editor->is_new);
  EXPECT_EQ(view.library.computers.size(), saved);
  view.editor.reset();

  // Connect with a library file that cannot be written: the computer is kept
  // in memory, the failure shown, and the connection still starts.
  vt::testing::TempDir dir("vt-tailnet-gui");
  { std::ofstream(dir.path() / "a-file") << "x"; }
  view.library.file_path = dir.path() / "a-file" / "computers.json";
  ASSERT_TRUE(click_id(d, "Connect##connect-ip-192.168.1.60"));
  d.frame();
  ASSERT_EQ(view.library.computers.size(), saved + 1);
  EXPECT_EQ(view.library.computers.back().host, "192.168.1.60");
  EXPECT_TRUE(view.last_error);
  ASSERT_TRUE(d.app().sessions && (d.app().sessions->host() || d.app().sessions->vnc()));
  d.app().sessions->end_session();
  d.frame(2);
  EXPECT_FALSE(d.shows("VNC Server" + kMid + "192.168.1.60"));  // saved: no longer a row

  // A scan that runs with nothing found yet: the header, its spinner and no rows.
  store::Directory scanning;
  scanning.scanning = true;
  view.discovery = DiscoveryFeed(discovery::Discovery::prepared(scanning));
  d.frame(2);
  EXPECT_TRUE(d.shows("ON YOUR NETWORK"));
  EXPECT_TRUE(d.shows("Searching\xE2\x80\xA6"));
  EXPECT_FALSE(d.shows("WORKSTATION"));  // no network rows (the cards stay)
}

}  // namespace
}  // namespace vt::app
