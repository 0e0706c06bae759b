// Session control's decisions without a session: route, sign-in password,
// device name, sound, reconnect banner, typed address, stamping.
#include <gtest/gtest.h>

#include <set>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <map>

#include "app/host_probes.h"
#include "session/session_plan.h"
#include "vt/store/protector.h"

namespace vt::app {
namespace {

// A new computer is in automatic mode with has_realtime_host unset, and takes the host route with
// fall-back. A known false sends it to VNC. An explicit mode beats the flag: ScreenSharing routes
// to VNC even though the flag is true at that point.
TEST(SessionPlan, RouteByConnectionMode) {
  store::Computer c = store::new_computer("Mac", "10.0.0.5");
  EXPECT_EQ(connect_route(c), ConnectRoute::HostWithFallback);  // automatic, host unknown
  c.has_realtime_host = false;
  EXPECT_EQ(connect_route(c), ConnectRoute::Vnc);
  c.has_realtime_host = true;
  EXPECT_EQ(connect_route(c), ConnectRoute::HostWithFallback);
  c.connection_mode = store::ConnectionMode::Vantrel;
  EXPECT_EQ(connect_route(c), ConnectRoute::Host);
  c.connection_mode = store::ConnectionMode::ScreenSharing;
  EXPECT_EQ(connect_route(c), ConnectRoute::Vnc);
}

TEST(SessionPlan, CommandLinePasswordGoesOnlyToItsOwnTarget) {
  store::SecretStore secrets(std::make_unique<store::DevProtector>());
  const store::Computer cli = store::new_computer("cli", "10.0.0.7");
  const store::Computer other = store::new_computer("other", "10.0.0.8");
  const std::optional<std::string> typed = "s3cret";
  // The typed password goes only to the computer whose id matches the target. A different id, or
  // no target at all, gets nullopt.
  EXPECT_EQ(vnc_password(secrets, cli, typed, cli.id), "s3cret");
  EXPECT_EQ(vnc_password(secrets, other, typed, cli.id), std::nullopt);
  EXPECT_EQ(vnc_password(secrets, other, typed, std::nullopt), std::nullopt);
  ASSERT_TRUE(secrets.set_secret("password:" + cli.id, "saved"));
  // Once "password:" plus the id is stored, that entry is used instead of the typed one.
  EXPECT_EQ(vnc_password(secrets, cli, typed, cli.id), "saved");  // a saved password wins
}

TEST(SessionPlan, ConnectRequestTrimsUserAndKeepsEmptyPassword) {
  store::Computer c = store::new_computer("vnc", "192.0.2.1:5901");
  c.username = "  ada ";
  // No saved or typed password: the request still builds, with an empty password rather than a
  // failure.
  auto r = build_connect_request(c, std::nullopt, std::nullopt);
  EXPECT_EQ(r.username, "ada");
  EXPECT_EQ(r.password, "");
  ASSERT_FALSE(r.endpoints.empty());
  EXPECT_EQ(r.endpoints[0], (rfb::HostPort{"192.0.2.1", 5901}));
}

TEST(SessionPlan, DeviceNameSources) {
  std::map<std::string, std::string> env;
  auto lookup = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  auto no_machine_name = []() -> std::optional<std::string> { return std::nullopt; };
  // No `--name`, no variables and no machine name: the fixed fallback name is used.
  EXPECT_EQ(device_name(std::nullopt, lookup, no_machine_name), "Vantrel for Windows");
  // A machine name that is only whitespace counts as missing.
  EXPECT_EQ(device_name(std::nullopt, lookup, [] { return std::optional<std::string>(" "); }), "Vantrel for Windows");
  // A desktop session sets neither variable: the machine's own name is used.
  EXPECT_EQ(device_name(std::nullopt, lookup, [] { return std::optional<std::string>("studio-pc"); }), "studio-pc");
  char own[256] = {};
#ifdef _WIN32
  // One byte less than the buffer leaves the zeroed last byte as a terminator.
  DWORD size = sizeof own - 1;
  ASSERT_TRUE(::GetComputerNameExA(ComputerNameDnsHostname, own, &size));
#else
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
#endif
  // The two-argument form gets its machine name from the OS, so it must equal the host name read
  // just above.
  EXPECT_EQ(device_name(std::nullopt, lookup), std::string(own));
  env["HOSTNAME"] = "box";
  env["COMPUTERNAME"] = "  ";
  // A blank COMPUTERNAME is skipped and HOSTNAME is used.
  EXPECT_EQ(device_name(std::nullopt, lookup), "box");
  env["COMPUTERNAME"] = " PC1";
  // A non-blank COMPUTERNAME is used ahead of HOSTNAME.
  EXPECT_EQ(device_name(std::nullopt, lookup), " PC1");  // used untrimmed
  EXPECT_EQ(device_name(std::string(""), lookup), "");  // "--name" as typed
}

TEST(SessionPlan, SoundBannerAndTypedAddress) {
  store::Library lib;
  // With no "audio" entry, sound is on.
  EXPECT_TRUE(sound_setting(lib));
  lib.settings["audio"] = "0";
  EXPECT_FALSE(sound_setting(lib));
  lib.settings["audio"] = "00";
  // Only the exact string "0" turns sound off; "00" does not.
  EXPECT_TRUE(sound_setting(lib));

  // Attempt 0 means no reconnect is under way, so there is no banner.
  EXPECT_EQ(reconnect_banner(Language::English, 0, false, "Mac"), std::nullopt);
  EXPECT_EQ(reconnect_banner(Language::English, 2, false, "Mac"), "Connection lost: reconnecting (2 of 3)…");
  EXPECT_EQ(reconnect_banner(Language::English, 1, true, "Mac"), "Waking Mac…");

  EXPECT_EQ(typed_address("  10.0.0.5 \t"), "10.0.0.5");
  // Trimming spaces and tabs from "   " leaves nothing, and that yields nullopt instead of an
  // empty address.
  EXPECT_EQ(typed_address("   "), std::nullopt);
}

TEST(SessionPlan, StampingOnlySavedComputers) {
  const auto dir = std::filesystem::temp_directory_path() / "vt_stamp_test";
  std::filesystem::create_directories(dir);
  store::Library lib;
  lib.file_path = dir / "computers.json";
  lib.computers.push_back(store::new_computer("saved", "10.0.0.1"));
  std::optional<std::string> err;
  store::Computer outside = store::new_computer("outside", "10.0.0.2");
  // `outside` has an id not in `lib`, so it is neither stamped nor saved, and no file is created.
  stamp_connected(lib, outside, 500, err);
  EXPECT_FALSE(outside.last_connected);
  EXPECT_FALSE(std::filesystem::exists(*lib.file_path));
  store::Computer copy = lib.computers[0];
  // The copy shares the saved entry's id, so both the copy and the library entry get 500, and the
  // file is written without error.
  stamp_connected(lib, copy, 500, err);
  EXPECT_EQ(copy.last_connected, 500);
  EXPECT_EQ(lib.computers[0].last_connected, 500);
  EXPECT_TRUE(std::filesystem::exists(*lib.file_path));
  EXPECT_FALSE(err);
  std::filesystem::remove_all(dir);
}

// Probes on a simulated clock with a launcher that records instead of connecting.
TEST(HostProbes, IntervalKeyCheckAndResults) {
  store::Library lib;
  store::Computer a = store::new_computer("a", "10.0.0.1");
  store::set_host_key(a, store::HostKey{7});
  store::Computer nokey = store::new_computer("b", "10.0.0.2");
  lib.computers = {a, nokey};
  ProbeBook book;
  std::vector<ProbeJob> started;
  const ProbeLauncher record = [&](ProbeJob j) { started.push_back(std::move(j)); };
  // Two services of the keyed computer plus one of the keyless computer, whose address is not a
  // real endpoint.
  const std::vector<store::ProbeTarget> targets = {
      {a.id, "svc1", "198.51.100.1:5960"}, {a.id, "svc2", "198.51.100.2:5960"}, {nokey.id, "svc1", "x:1"}};
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  start_host_probes(book, targets, lib, {}, nullptr, nullptr, t0, record);
  EXPECT_EQ(started.size(), 2U);  // two services of one computer; none without a key
  // The keyless target is not launched but still gets a time entry, giving three entries.
  EXPECT_EQ(book.times.size(), 3U);
  start_host_probes(book, targets, lib, {}, nullptr, nullptr, t0 + std::chrono::seconds(59), record);
  EXPECT_EQ(started.size(), 2U);
  // 59 s later nothing starts. At exactly 60 s both keyed services are probed again: 2 more, 4 in
  // total.
  start_host_probes(book, targets, lib, {}, nullptr, nullptr, t0 + std::chrono::seconds(60), record);
  EXPECT_EQ(started.size(), 4U);

  book.results->lock()->push_back({a.id, "svc1", net::SocketAddress::v4({100, 64, 1, 2}, 5960)});
  // This result's computer id is not in the library; the lines below check only a's fields.
  book.results->lock()->push_back({"gone", "svc9", net::SocketAddress::v4({10, 0, 0, 9}, 5960)});
  // svc1 gets recorded on the computer as its service and marks it as having a real-time host.
  EXPECT_TRUE(apply_probe_results(book, lib));
  EXPECT_EQ(lib.computers[0].selka_service_name, "svc1");
  EXPECT_EQ(lib.computers[0].has_realtime_host, true);
  EXPECT_FALSE(lib.computers[0].local_address);  // carrier-grade NAT range
  book.results->lock()->push_back({a.id, "svc2", net::SocketAddress::v4({192, 168, 0, 4}, 5960)});
  EXPECT_TRUE(apply_probe_results(book, lib));
  // A private 192.168 address is saved as the local address, and every queued result is consumed.
  EXPECT_EQ(lib.computers[0].local_address, "192.168.0.4");
  EXPECT_TRUE(book.results->lock()->empty());
  book.results->lock()->push_back({a.id, "svc2", net::SocketAddress::v4({192, 168, 0, 4}, 5960)});
  // The same result again changes nothing, so it reports nothing to save.
  EXPECT_FALSE(apply_probe_results(book, lib));  // nothing new: nothing to save
}

// A flood of unclaimed services: only a few probes run at once, each ended
// probe frees its place and asks for a frame, and every pair is probed once.
TEST(HostProbes, AFloodOfServicesRunsAFewProbesAtATime) {
  store::Library lib;
  store::Computer a = store::new_computer("a", "10.0.0.1");
  store::set_host_key(a, store::HostKey{7});
  lib.computers = {a};
  std::vector<store::ProbeTarget> targets;
  // 600 services of one keyed computer at the same address, far more than may run together.
  for (int i = 0; i < 600; ++i) targets.push_back({a.id, "svc" + std::to_string(i), "198.51.100.1:5960"});
  ProbeBook book;
  std::vector<ProbeJob> running;
  std::set<std::string> probed;
  const ProbeLauncher record = [&](ProbeJob j) {
    probed.insert(j.service_name);
    running.push_back(std::move(j));
  };
  int repaints = 0;
  // The test never calls this hook itself, so every count comes from the probe bookkeeping.
  const client::RepaintHook repaint = std::make_shared<const std::function<void()>>([&] { ++repaints; });
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  start_host_probes(book, targets, lib, {}, nullptr, repaint, t0, record);
  // The first pass starts exactly kMaxRunningProbes jobs and leaves the rest waiting.
  EXPECT_EQ(running.size(), static_cast<std::size_t>(kMaxRunningProbes));
  // No place has been freed, so a frame starts nothing new.
  start_waiting_probes(book, record);  // a frame while they all run
  EXPECT_EQ(running.size(), static_cast<std::size_t>(kMaxRunningProbes));
  while (!running.empty()) {
    // Dropping the front job is how this test ends a probe and frees its place.
    running.erase(running.begin());  // one probe ends
    start_waiting_probes(book, record);
    ASSERT_LE(running.size(), static_cast<std::size_t>(kMaxRunningProbes));
  }
  EXPECT_EQ(probed.size(), targets.size());
  // 600 repaints: one per probe, as each one ends.
  EXPECT_EQ(repaints, 600);
  EXPECT_TRUE(book.waiting.empty());
}

}  // namespace
}  // namespace vt::app
