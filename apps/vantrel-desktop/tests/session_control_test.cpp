// Session control on a simulated clock with recording seams: routes, the
// command line's password, fall-back, reconnects and waking.
#include <gtest/gtest.h>

#include <limits>

#include "app/app.h"
#include "app/frame_engine.h"
#include "session/input_adapters.h"
#include "session/session_control.h"
#include "session/session_clipboard.h"
#include "support/session_harness.h"
#include "vt/platform/key_stream.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

// Stands in for every outside effect of a session. Each host or VNC start is recorded and returns
// nullopt, so no real runner or VNC session is created. Time moves only when a test changes
// `clock` by hand, and wall time is fixed, so the stamp checks can compare against 1700000000.
struct FakeSeams : SessionSeams {
  // Becomes the third field of the decoder probe result. NoDecoderRoutes sets it to false to reach
  // the no-hardware-decoder path.
  bool usable = true;
  // A fixed simulated instant. The tests only compare later readings against it, for example
  // `clock += 2s` or `clock + 1300ms`.
  Clock::time_point clock{std::chrono::seconds(5000)};
  std::vector<client::RunnerConfig> hosts;
  std::vector<rfb::VncParams> vncs;
  int wakes = 0;
  int ended = 0;
  media::DecoderProbe probe_decoders(const Options&) override { return {{}, false, usable}; }
  // The config is moved into `hosts`. The host window still exists afterwards (`control->host()`
  // is non-null), just without a runner, so tests can read the window's fields and the recorded
  // config.
  std::optional<client::SessionRunner> start_host(client::RunnerConfig c, client::RepaintHook) override {
    hosts.push_back(std::move(c));
    return std::nullopt;
  }
  std::optional<rfb::VncSession> start_vnc(rfb::VncParams p, client::RepaintHook) override {
    vncs.push_back(std::move(p));
    return std::nullopt;
  }
  // Counted once per call. WakingRetriesUpToItsLimit expects one call per session it starts.
  void wake(const store::Computer&) override { ++wakes; }
  Clock::time_point now() override { return clock; }
  int64_t unix_now() override { return 1700000000; }
  std::string device_name(const Options&) override { return "test-pc"; }
  void session_ended() override { ++ended; }
  // This size must show up both as the host config's viewport and as the window's initial
  // remote_size.
  client::Viewport viewport() override { return {2560, 1440}; }
};

// SessionHarness supplies `context()`, `options`, `library` and `secrets`, which the tests below
// use without qualification.
struct SessionControlTest : ::testing::Test, testing::SessionHarness {
  std::shared_ptr<FakeSeams> seams = std::make_shared<FakeSeams>();
  // Kept optional so a test can adjust `options` or build its own SessionContext before the
  // control exists.
  std::optional<SessionControl> control;

  // Call this only after the test has set `options`. CommandLinePasswordNeverReachesAnotherServer
  // sets `options.password` first and then expects the VNC start to carry it.
  void make() { control.emplace(context(), seams); }
  // Ends the current host session with a NotResponding close. With `streaming` set, a
  // StreamStarted event comes first, and LostStreamIsRetriedThenFallsBack shows that this decides
  // between a retry (a stream was seen) and a fall-back (none was seen).
  void lose(bool streaming) {
    auto* h = control->host();
    ASSERT_NE(h, nullptr);
    if (streaming) {
      // Each event carries the simulated clock, so the reconnect due time is measured on
      // `seams->clock`.
      handle_runner_event(*h, client::RunnerEvent::Session{client::SessionEvent::StreamStarted{}},
                          {Language::English, nullptr, seams->clock});
    }
    handle_runner_event(*h, client::RunnerEvent::Session{client::SessionEvent::Closed{client::SessionError::NotResponding}},
                        {Language::English, nullptr, seams->clock});
  }
  // Runs frames until the due reconnect happened.
  void run_until_reconnect() {
    // At the instant of the loss the reconnect is not yet due, so the same window survives the
    // frame.
    ASSERT_TRUE(control->frame_before_view());  // not due yet
    // Two seconds is enough for the reconnect to become due. Together with the line above, this
    // places the delay somewhere in (0, 2 s].
    seams->clock += std::chrono::seconds(2);
    // A false result means the window was replaced during this frame by the reconnected session.
    ASSERT_FALSE(control->frame_before_view());  // replaced
  }
};

TEST_F(SessionControlTest, CommandLinePasswordNeverReachesAnotherServer) {
  options.password = "typed";
  make();
  // `cli` is never added to `library`, so it is unsaved. The stamp check below therefore lands on
  // `other`, which is library.computers[0].
  store::Computer cli = store::new_computer("cli", "127.0.0.1:5901");
  cli.connection_mode = store::ConnectionMode::ScreenSharing;
  // Ties the command-line password to this computer's id and to no other.
  control->password_target_id = cli.id;
  store::Computer other = store::new_computer("other", "127.0.0.1:5902");
  other.connection_mode = store::ConnectionMode::ScreenSharing;
  library.computers.push_back(other);

  control->connect_computer(cli);
  ASSERT_EQ(seams->vncs.size(), 1U);
  EXPECT_EQ(seams->vncs[0].password, "typed");
  control->end_session();
  control->connect_computer(other);
  ASSERT_EQ(seams->vncs.size(), 2U);
  // The second server gets an empty password, not the typed one.
  EXPECT_EQ(seams->vncs[1].password, "");
  EXPECT_EQ(library.computers[0].last_connected, 1700000000);  // the saved one is stamped
}

TEST_F(SessionControlTest, NoDecoderRoutes) {
  // No usable decoder. An automatic-mode computer still starts a host session, but with a
  // fall-back requested.
  seams->usable = false;
  make();
  store::Computer automatic = store::new_computer("auto", "10.0.0.5");
  library.computers.push_back(automatic);
  control->connect_computer(automatic);
  ASSERT_TRUE(control->host());
  EXPECT_TRUE(control->host()->fallback_requested);
  control->frame_after_view(SessionViewAction{SessionViewAction::Disconnect{}});  // dropped by the fall-back
  // The next frame replaced the host window with a VNC one, which explains the switch in its
  // banner.
  ASSERT_TRUE(control->vnc());
  ASSERT_TRUE(control->vnc()->banner);
  EXPECT_EQ(control->vnc()->banner->text, "Vantrel isn't responding there: using Screen Sharing.");

  control->end_session();
  control->connect_address("  10.0.0.9 ");
  ASSERT_TRUE(control->host());
  EXPECT_EQ(seams->hosts.back().endpoints, std::vector<std::string>{"10.0.0.9"});
  // With no saved computer there is nothing to fall back to, so the host window just shows the
  // decoder error.
  EXPECT_EQ(control->host()->closed_text, "This PC has no hardware HEVC decoder.");
  control->frame_after_view(std::nullopt);
  EXPECT_TRUE(control->host());  // no computer: no fall-back
}

TEST_F(SessionControlTest, LostStreamIsRetriedThenFallsBack) {
  make();
  store::Computer mac = store::new_computer("Mac", "10.0.0.5");
  library.computers.push_back(mac);
  control->connect_computer(mac);
  // The stream started before the loss, so the first outcome is a retry rather than a fall-back.
  lose(true);
  run_until_reconnect();
  ASSERT_TRUE(control->host());
  // The banner counts from this attempt: attempt 1 gives "1 of 3".
  EXPECT_EQ(control->host()->reconnect_attempt, 1U);
  EXPECT_EQ(control->host()->banner->text, "Connection lost: reconnecting (1 of 3)…");
  lose(false);  // no stream again: the retried session falls back
  control->frame_after_view(std::nullopt);
  EXPECT_TRUE(control->vnc());
  // Two host starts: the first connect and the one retry. The fall-back opens no third host
  // session.
  EXPECT_EQ(seams->hosts.size(), 2U);
}

TEST_F(SessionControlTest, WakingRetriesUpToItsLimit) {
  make();
  store::Computer mac = store::new_computer("Mac", "10.0.0.5");
  mac.connection_mode = store::ConnectionMode::Vantrel;
  library.computers.push_back(mac);
  control->connect_computer(mac);
  // Waking starts a host session and shows the waking banner rather than the numbered reconnect
  // banner.
  control->frame_after_view(SessionViewAction{SessionViewAction::WakeAndReconnect{}});
  ASSERT_TRUE(control->host());
  EXPECT_EQ(control->host()->banner->text, "Waking Mac…");
  // For a limit of N this loop runs N−1 times. Each loss without a stream is followed by a
  // reconnect, taking the attempt from 1 up to N.
  for (uint32_t attempt = 1; attempt < kWakeReconnectLimit; ++attempt) {
    lose(false);
    run_until_reconnect();
    ASSERT_EQ(control->host()->reconnect_attempt, attempt + 1);
  }
  // A loss at attempt N schedules nothing more: the window keeps the not-responding text and has
  // no reconnect due.
  lose(false);
  EXPECT_EQ(control->host()->closed_text, "The other computer isn't responding.");
  EXPECT_FALSE(control->host()->reconnect_due);
  // One wake per started session, the first one included, so N sessions make N wakes.
  EXPECT_EQ(seams->wakes, static_cast<int>(kWakeReconnectLimit));
}

// A host moves on the LAN while its session is open: discovery saves the new
// address, the lost stream reconnects on its own, and the saved computer
// keeps the new address (on disk too) with the reconnect's time stamped on
// it. The reconnect starts from the saved computer as it is now, so the old
// address is no longer tried.
TEST_F(SessionControlTest, AReconnectKeepsWhatDiscoverySavedDuringTheSession) {
  // The library lives in a temporary directory so the test can reopen it and check what was
  // written to disk.
  vt::testing::TempDir dir("vt-session-reconnect");
  LibraryView view;
  auto opened = store::open_library(dir.path());
  ASSERT_TRUE(opened);
  view.library = std::move(*opened);
  // No address is given. The address comes only from discovery, matched by `bonjour_name`.
  store::Computer studio = store::new_computer("Studio", "");
  studio.bonjour_name = "Studio";
  studio.connection_mode = store::ConnectionMode::Vantrel;
  store::set_host_key(studio, store::HostKey{5});
  view.library.computers.push_back(studio);
  const auto announce = [&](const char* address) {
    store::BrowsedService svc;
    svc.name = "Studio";
    svc.addresses = {*store::parse_ip_address(address)};
    svc.port = 5960;
    store::directory_insert(*view.discovery.shared().directory.lock(), false, svc);
    view.discovery.shared().changed();
    ProbeBook probes;
    // The launcher drops every probe job, so only discovery's own match writes the address.
    frame_refresh(view, probes, nullptr, seams->clock, [](ProbeJob) {});
  };
  announce("192.168.1.2");
  ASSERT_EQ(view.library.computers[0].local_address, "192.168.1.2");

  SessionContext ctx = context();
  ctx.library = &view.library;
  // The session reads discovery through this snapshot, which refers to `view` by reference.
  ctx.snapshot = [&view] { return discovery_snapshot(view.discovery); };
  control.emplace(std::move(ctx), seams);
  control->connect_computer(view.library.computers[0]);
  ASSERT_TRUE(control->host());
  // The session learns something (so its copy is refreshed once, at .2).
  handle_runner_event(*control->host(),
                      client::RunnerEvent::Session{client::SessionEvent::HostReached{
                          net::SocketAddress::v4({192, 168, 1, 2}, 5960), true}},
                      {Language::English, nullptr, seams->clock});
  // This frame handles what the session learned while the saved address is still .2.
  control->frame_after_view(std::nullopt);

  announce("192.168.1.9");  // the host's address moved while the session runs
  ASSERT_EQ(view.library.computers[0].local_address, "192.168.1.9");
  // A stream was seen, so the loss schedules a reconnect rather than a fall-back.
  lose(true);
  run_until_reconnect();
  ASSERT_TRUE(control->host());
  // A frame after the replacement, so the new session's effects (such as the stamp) are in place
  // before the checks.
  control->frame_after_view(std::nullopt);

  EXPECT_EQ(view.library.computers[0].local_address, "192.168.1.9");
  EXPECT_EQ(view.library.computers[0].last_connected, 1700000000);
  // Reopening the library from the directory confirms that the new address, the stamp and the host
  // key were saved to disk.
  auto on_disk = store::open_library(dir.path());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->computers.size(), 1U);
  EXPECT_EQ(on_disk->computers[0].local_address, "192.168.1.9");
  EXPECT_EQ(on_disk->computers[0].last_connected, 1700000000);
  EXPECT_EQ(on_disk->computers[0].host_key, view.library.computers[0].host_key);
  ASSERT_EQ(seams->hosts.size(), 2U);
  // None of the reconnect's endpoints may still contain the old .2 address.
  for (const auto& endpoint : seams->hosts[1].endpoints) EXPECT_EQ(endpoint.find("192.168.1.2"), std::string::npos);
  EXPECT_EQ(control->host()->computer->local_address, "192.168.1.9");
}

TEST_F(SessionControlTest, SignInStoresOnlyForSavedComputers) {
  make();
  store::Computer saved = store::new_computer("vnc", "127.0.0.1:5901");
  saved.connection_mode = store::ConnectionMode::ScreenSharing;
  library.computers.push_back(saved);
  // A password is already stored, so its removal can be observed below.
  ASSERT_TRUE(secrets.set_secret("password:" + saved.id, "old"));
  control->connect_computer(saved);
  // SignIn restarts the VNC session with the typed credentials. Its last field, false, means the
  // password is not to be remembered.
  control->frame_after_view(SessionViewAction{SessionViewAction::SignIn{"ada", "pw", false}});
  EXPECT_EQ(seams->vncs.back().username, "ada");
  EXPECT_EQ(seams->vncs.back().password, "pw");
  EXPECT_EQ(library.computers[0].username, "ada");
  // `secrets.get` returning nothing shows the old entry was deleted, not left in place.
  EXPECT_FALSE(secrets.get("password:" + saved.id));  // remember off removes it

  control->end_session();
  store::Computer unsaved = store::new_computer("x", "127.0.0.1:5909");
  unsaved.connection_mode = store::ConnectionMode::ScreenSharing;
  control->connect_computer(unsaved);
  // Remember is on, but the computer is not in the library, so nothing may be stored for it.
  control->frame_after_view(SessionViewAction{SessionViewAction::SignIn{"bob", "pw2", true}});
  EXPECT_EQ(seams->vncs.back().password, "pw2");
  EXPECT_FALSE(secrets.get("password:" + unsaved.id));
}

TEST_F(SessionControlTest, MenuActionsChangeWindowAndLibrary) {
  make();
  store::Computer mac = store::new_computer("Mac", "10.0.0.5");
  library.computers.push_back(mac);
  control->connect_computer(mac);
  ASSERT_TRUE(control->host());
  control->handle_session_action({SessionAction::Sound{false}});
  EXPECT_FALSE(control->host()->sound_on);
  // Sound is stored as the string "0" or "1". sound_setting treats only an exact "0" as off.
  EXPECT_EQ(library.settings["audio"], "0");
  control->handle_session_action({SessionAction::ShowStatistics{true}});
  EXPECT_TRUE(control->host()->show_statistics);
  control->handle_session_action({SessionAction::SyncClipboard{false}});
  EXPECT_FALSE(library.computers[0].sync_clipboard);
  // The change reaches both the saved entry and the session window's own copy.
  EXPECT_FALSE(control->host()->computer->sync_clipboard);
  control->host()->view_transform.zoom = 3.0F;
  control->handle_session_action({SessionAction::SelectDisplay{2}});
  // Choosing a display resets the zoom from 3 back to 1.
  EXPECT_EQ(control->host()->view_transform.zoom, 1.0F);
  control->handle_session_action({SessionAction::Sound{true}});
  EXPECT_EQ(library.settings["audio"], "1");
  control->end_session();
  // The next host session starts with the stored choice; a VNC session takes no menu action.
  store::Computer vnc = store::new_computer("vnc", "10.0.0.6");
  vnc.connection_mode = store::ConnectionMode::ScreenSharing;
  control->connect_computer(vnc);
  control->handle_session_action({SessionAction::Sound{false}});
  // The VNC session ignores the menu action, so the setting stays at the "1" stored before.
  EXPECT_EQ(library.settings["audio"], "1");
}

TEST_F(SessionControlTest, ViewportIsTheInitialRemoteSize) {
  make();
  control->connect_address("10.0.0.5");
  ASSERT_TRUE(control->host());
  EXPECT_EQ(seams->hosts.back().viewport, (client::Viewport{2560, 1440}));
  EXPECT_EQ(control->host()->remote_size, (client::Viewport{2560, 1440}));

  struct Case {
    float w, h;
    client::Viewport want;
  };
  // Fractions are cut off, not rounded: 1920.7 gives 1920. Values below 0 give 0, values above
  // 65535 are capped, and NaN counts as 0.
  const Case cases[] = {{1920.7F, 1080.2F, {1920, 1080}},
                        {0, -5, {0, 0}},
                        {70000, 65535, {65535, 65535}},
                        {std::numeric_limits<float>::quiet_NaN(), 10, {0, 10}}};
  for (const auto& c : cases) EXPECT_EQ(clamp_viewport(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// A clipboard in memory: a change counter, the content, the writes made.
struct MemoryClipboard final : platform::ClipboardBackend {
  // Starts at 7. Each write or copy adds one, so any change after a session starts shows up as a
  // different number.
  uint32_t sequence = 7;
  platform::ClipboardContent content;
  std::vector<platform::ClipboardContent> writes;
  // Counts real content reads, so the VNC poll can be seen skipping or reading.
  int reads = 0;
  std::optional<uint32_t> sequence_number() override { return sequence; }
  platform::ClipboardContent read_content() override {
    ++reads;
    return content;
  }
  std::optional<std::string> write_content(const platform::ClipboardContent& c) override {
    writes.push_back(c);
    content = c;
    ++sequence;
    return std::nullopt;
  }
  // Simulates a local copy: new content and a new sequence number, with no entry in `writes`.
  void copy(platform::ClipboardContent c) {
    content = std::move(c);
    ++sequence;
  }
};

TEST_F(SessionControlTest, SessionWindowsSyncOverTheAppsClipboard) {
  auto clipboard = std::make_shared<MemoryClipboard>();
  int audio_starts = 0;
  media::AudioQueue queue{std::make_shared<media::AudioRing>(), std::make_shared<std::atomic<uint64_t>>(0)};
  SessionContext ctx = context();
  ctx.clipboard = clipboard;
  ctx.start_audio = [&] {
    ++audio_starts;
    return queue;
  };
  control.emplace(std::move(ctx), seams);

  store::Computer quiet = store::new_computer("Quiet", "10.0.0.5");
  quiet.sync_clipboard = false;
  library.computers.push_back(quiet);
  control->connect_computer(quiet);
  // Even with sync off, the window gets a clipboard sync object that is only disabled.
  ASSERT_TRUE(control->host() && control->host()->clipboard_sync);
  EXPECT_FALSE(control->host()->clipboard_sync->enabled);
  EXPECT_EQ(seams->hosts.back().audio_ring->ring, queue.ring);
  // Sync off: what the host sends is dropped, and the list is emptied.
  control->host()->incoming_clipboard.emplace_back(std::string("dropped"));
  control->frame_before_view();
  EXPECT_TRUE(clipboard->writes.empty());
  EXPECT_TRUE(control->host()->incoming_clipboard.empty());
  // Turned on from the menu: the host's text and picture are written in order.
  control->handle_session_action({SessionAction::SyncClipboard{true}});
  EXPECT_TRUE(control->host()->clipboard_sync->enabled);
  control->host()->incoming_clipboard.emplace_back(std::string("from the host"));
  control->host()->incoming_clipboard.emplace_back(proto::Bytes{0x89, 'P', 'N', 'G'});
  control->frame_before_view();
  ASSERT_EQ(clipboard->writes.size(), 2U);
  EXPECT_EQ(clipboard->writes[0], platform::ClipboardContent::text("from the host"));
  EXPECT_EQ(clipboard->writes[1], platform::ClipboardContent::image({0x89, 'P', 'N', 'G'}));
  control->end_session();

  // A second session keeps the one audio output; a typed address syncs.
  control->connect_address("10.0.0.9");
  // The second session reuses the output, so `start_audio` has still run only once.
  EXPECT_EQ(audio_starts, 1);
  ASSERT_TRUE(control->host()->clipboard_sync);
  // A typed address has no saved computer with sync turned off, so sync starts enabled.
  EXPECT_TRUE(control->host()->clipboard_sync->enabled);
  control->end_session();

  // VNC: the poll reads at most every 300 ms and only after a local change.
  store::Computer vnc = store::new_computer("vnc", "10.0.0.6");
  vnc.connection_mode = store::ConnectionMode::ScreenSharing;
  control->connect_computer(vnc);
  VncSessionWindow* v = control->vnc();
  ASSERT_TRUE(v && v->clipboard_sync);
  // Reads already made during connect are the baseline for the poll checks.
  const int reads = clipboard->reads;
  // At +1000 ms the sequence number has not changed since the session began, so nothing is read.
  poll_vnc_clipboard(*v, seams->clock + std::chrono::seconds(1));
  EXPECT_EQ(clipboard->reads, reads);  // nothing copied since the session started
  clipboard->copy(platform::ClipboardContent::text("copied"));
  // At +1100 ms only 100 ms have passed since the +1000 ms poll, under the 300 ms spacing, so
  // there is still no read despite the copy.
  poll_vnc_clipboard(*v, seams->clock + std::chrono::milliseconds(1100));
  EXPECT_EQ(clipboard->reads, reads);  // 100 ms after the last poll
  // At +1300 ms exactly 300 ms have passed, so the changed clipboard is read once; the spacing
  // includes its bound.
  poll_vnc_clipboard(*v, seams->clock + std::chrono::milliseconds(1300));
  EXPECT_EQ(clipboard->reads, reads + 1);
  apply_vnc_cut_text(*v, "from the server");
  EXPECT_EQ(clipboard->content, platform::ClipboardContent::text("from the server"));
  // A menu action wrapped in a view action also turns sync off. After it, server cut text leaves
  // the local clipboard alone.
  control->frame_after_view(SessionViewAction{SessionAction{SessionAction::SyncClipboard{false}}});
  apply_vnc_cut_text(*v, "while off");
  EXPECT_EQ(clipboard->content, platform::ClipboardContent::text("from the server"));
}

// Ending a session, also with none open, turns the key capture off at once:
// no key typed before the next frame is held back for a session that is gone.
TEST(SessionControlWindow, EndingASessionTurnsKeyCaptureOff) {
  // A real App with session control installed, but no session opened.
  App app;
  install_session_control(app);
  platform::set_key_capture(true, false);
  // With capture on, the key is taken by the capture (true) and produces a hook event, which the
  // next line drains.
  ASSERT_TRUE(platform::offer_key(4 /* SDL's A */, true, true));
  (void)platform::take_hook_events();
  app.sessions->end_session();
  // After end_session the key is no longer taken, and no event is queued.
  EXPECT_FALSE(platform::offer_key(4, false, true));
  EXPECT_TRUE(platform::take_hook_events().empty());
}

}  // namespace
}  // namespace vt::app
