// The session toolbars in the real App window, end to end: the host
// session's toolbar against the Selka test host (full screen on and off, a
// shortcut's keys in order at the host, the statistics box), the VNC
// session's against vt-fake-vnc (the shortcut keys, Ctrl-Alt-Delete, the
// statistics box with the encodings seen).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fake_vnc_server.h"
#include "selka_host_process.h"
#include "vt/gui_testing/frame_driver.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;
using gui_testing::AppDriver;
using namespace std::chrono_literals;

using gui_testing::frames_until;

// With VT_SCREENSHOT_DIR set, the window as it is now, for review.
void save_window(AppDriver& d, const std::string& name) {
  if (const char* dir = std::getenv("VT_SCREENSHOT_DIR")) {
    ASSERT_TRUE(save_png_file(d.read_back(), std::filesystem::path(dir) / name));
  }
}

// Opens the session menu (and a submenu) and clicks `entry`.
bool choose(AppDriver& d, std::string_view entry, std::string_view submenu = {}) {
  if (!d.shows("Show Statistics")) {
    if (!d.click("Session")) return false;
    d.frame(2);
  }
  if (!submenu.empty()) {
    if (!d.click(submenu)) return false;
    d.frame(2);
  }
  return d.click(entry);
}

// The key content of the host's "event" lines ("ffeb down"), in order.
std::vector<std::string> host_keys(const SelkaHostProcess& host) {
  std::vector<std::string> out;
  for (const auto& l : host.lines_with("event ")) {
    if (const auto at = l.find(" key "); at != std::string::npos) out.push_back(l.substr(at + 5));
  }
  return out;
}

TEST(SessionToolbarPeer, HostToolbarFullScreenShortcutAndStatistics) {
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  Options o;
  o.ephemeral = true;
  o.four20 = true;
  o.connect = host.endpoint();
  AppDriver d(o, {900, 600, 1.0f, true});
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.shows("Codes Match"); }));
  // Codes Match is clicked again while it is still shown (the window's first
  // click may only take the focus)
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    auto* w = d.app().sessions->host();
    if (w != nullptr && w->pairing_code && !w->pairing_answered && d.shows("Codes Match")) (void)d.click("Codes Match");
    return w != nullptr && w->stream_info && w->stats && w->stats->fps > 0 && d.shows("Session");
  }));

  // a shortcut: its keys at the host in order, no click on the picture sent
  const std::size_t pointer_before = host.lines_with("event ").size() - host_keys(host).size();
  ASSERT_TRUE(choose(d, "Spotlight", "Mac Shortcuts"));
  ASSERT_TRUE(frames_until(d, 60s, [&] { return host_keys(host).size() >= 4; }));
  EXPECT_EQ(host_keys(host), (std::vector<std::string>{"ffeb down", "20 down", "20 up", "ffeb up"}));
  EXPECT_EQ(host.lines_with("event ").size() - host_keys(host).size(), pointer_before)
      << "a click in the menu reached the host";

  // the statistics box with the session's own figures
  ASSERT_TRUE(choose(d, "Show Statistics"));
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.seen().shows_part("Host bitrate "); }));
  const auto* w = d.app().sessions->host();
  ASSERT_TRUE(w && w->stats);
  EXPECT_TRUE(d.seen().shows_part(fmt::format("{:.0f} fps · ", w->stats->fps)));
  EXPECT_TRUE(d.shows("Picture 320×240 of 320×240"));
  save_window(d, "window-host-en.png");

  // full screen through the toolbar, and back (the checkbox left the menu open)
  d.click(ImVec2(450, 580));
  d.frame(2);
  // (a click right after the window changed may only reach it as focus or be
  // overtaken by the server's own pointer event: clicked again until it acts)
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    if (!d.shell().fullscreen() && d.shows("Full Screen")) (void)d.click("Full Screen");
    return d.shell().fullscreen();
  }));
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    d.move_to(ImVec2(100, 1));  // the pointer at the top edge shows the toolbar
    return d.shows("Exit Full Screen");
  }));
  EXPECT_TRUE(d.shows("Ctrl+Alt+Enter leaves full screen"));
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    if (d.shell().fullscreen() && d.shows("Exit Full Screen")) (void)d.click("Exit Full Screen");
    return !d.shell().fullscreen() && d.shows("Full Screen");
  }));
}

TEST(SessionToolbarPeer, VncToolbarShortcutsAndStatistics) {
  std::mutex mutex;
  std::vector<std::string> server_keys;
  vt::testing::FakeVncOptions fo;
  fo.width = 320;
  fo.height = 240;
  fo.on_log = [&](const std::string& line) {
    if (!line.starts_with("key ")) return;
    std::lock_guard lock(mutex);
    server_keys.push_back(line.substr(4));
  };
  vt::testing::FakeVncServer server(fo);
  const auto keys = [&] {
    std::lock_guard lock(mutex);
    return server_keys;
  };
  Options o;
  o.ephemeral = true;
  o.vnc = "127.0.0.1:" + std::to_string(server.port());
  AppDriver d(o, {900, 600, 1.0f, true});
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    auto* w = d.app().sessions->vnc();
    return w != nullptr && w->connected && d.shows("+");
  }));
  ASSERT_TRUE(choose(d, "Lock Screen", "Mac Shortcuts"));
  ASSERT_TRUE(frames_until(d, 60s, [&] { return keys().size() >= 6; }));
  EXPECT_EQ(keys(), (std::vector<std::string>{"down=1 keysym=0xffeb", "down=1 keysym=0xffe3", "down=1 keysym=0x71",
                                              "down=0 keysym=0x71", "down=0 keysym=0xffe3", "down=0 keysym=0xffeb"}));
  ASSERT_TRUE(choose(d, "Ctrl-Alt-Delete", "Mac Shortcuts"));
  ASSERT_TRUE(frames_until(d, 60s, [&] { return keys().size() >= 12; }));
  const auto all = keys();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()),
            (std::vector<std::string>{"down=1 keysym=0xffe3", "down=1 keysym=0xffe9", "down=1 keysym=0xffff",
                                      "down=0 keysym=0xffff", "down=0 keysym=0xffe9", "down=0 keysym=0xffe3"}));

  ASSERT_TRUE(choose(d, "Show Statistics"));
  // statistics come with updates: a new picture every frame
  uint32_t seed = 2;
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    server.set_picture(seed++);
    return d.seen().shows_part("Encodings ");
  })) << [&] {
    std::string out = d.app().sessions->vnc()->stats ? "stats" : "no stats";
    for (const auto& t : d.seen().texts()) out += " | " + t;
    return out;
  }();
  const auto* w = d.app().sessions->vnc();
  ASSERT_TRUE(w && w->stats);
  EXPECT_TRUE(d.shows("Picture 320×240 of 320×240"));
  EXPECT_TRUE(d.seen().shows_part("Raw"));  // the fake server sends Raw rectangles
  save_window(d, "window-vnc-en.png");
}

}  // namespace
}  // namespace vt::app
