// The host toolbar and its session menu against the real Selka test host: a
// session opened by session control streams into a window whose toolbar is
// the real one; each menu entry clicked there reaches the host (its log shows
// the display choice, privacy mode, sound, the front-window fit and a
// shortcut's keys in order), and the statistics lines agree with the
// session's own figures.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <imgui.h>

#include "selka_host_process.h"
#include "session/session_control.h"
#include "support/session_harness.h"
#include "views/host_status.h"
#include "views/session_status.h"
#include "views/session_toolbar.h"
#include "vt/gui_testing/frame_driver.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;
using gui_testing::FrameDriver;
using namespace std::chrono_literals;

// The newest decoded picture of the window's runner, as the host view reads it.
std::shared_ptr<const media::DisplayFrame> newest_picture(const HostSessionWindow& w) {
  if (!w.runner || !w.runner->shared()) return nullptr;
  return w.runner->shared()->latest_frame();
}

constexpr ImGuiWindowFlags kRoot =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;

class HostMenuPeer : public ::testing::Test {
 protected:
  SelkaHostProcess host{{"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired", "--displays",
                         "2"}};
  testing::SessionHarness env;
  std::unique_ptr<SessionControl> control;
  ViewTransform transform;
  std::unique_ptr<FrameDriver> d;

  void SetUp() override {
    ASSERT_TRUE(host.running());
    env.options.four20 = true;
    env.options.ephemeral = true;
    control = std::make_unique<SessionControl>(env.context(), std::make_shared<SessionSeams>());
    d = std::make_unique<FrameDriver>(gui_testing::DriverConfig{1000, 600, 1.0f}, [this] { frame(); });
    control->connect_address(host.endpoint());
    ASSERT_TRUE(control->host());
  }

  // One frame of the App's host branch with this toolbar as the view.
  void frame() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##host-page", nullptr, kRoot);
    std::optional<SessionViewAction> action;
    if (control->frame_before_view()) {
      HostSessionWindow& w = *control->host();
      if (w.pairing_code && !w.pairing_answered && w.handle()) {  // the user allows the code
        w.handle()->send_pairing_answer(true);
        w.pairing_answered = true;
      }
      host_session_status_ui(ToolbarFrame{Language::English, false, ViewRect{0, 44, 1000, 600}}, w,
                             newest_picture(w).get(), transform, action);
      control->frame_after_view(std::move(action));
    }
    ImGui::End();
  }

  // Frames until `done` or the limit.
  template <typename F>
  bool frames_until(std::chrono::seconds limit, F done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      d->frame();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Opens the menu (and a submenu) and clicks `entry`.
  bool choose(std::string_view entry, std::string_view submenu = {}) {
    if (!d->shows("Show Statistics")) {
      if (!d->click("Session")) return false;
      d->frame(2);
    }
    if (!submenu.empty()) {
      if (!d->click(submenu)) return false;
      d->frame(2);
    }
    return d->click(entry);
  }

  // The host's lines starting with `prefix`, once there are `count` of them.
  std::vector<std::string> host_lines(const std::string& prefix, std::size_t count) {
    std::vector<std::string> lines;
    frames_until(std::chrono::seconds(60), [&] {
      lines = host.lines_with(prefix);
      return lines.size() >= count;
    });
    return lines;
  }
};

// The client name in a host log line: its second word.
std::string tail_after_client(const std::string& line) {
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  return line.substr(second + 1);
}

TEST_F(HostMenuPeer, MenuEntriesReachTheHost) {
  ASSERT_TRUE(frames_until(std::chrono::seconds(60), [&] {
    auto* h = control->host();
    return h == nullptr || (h->stream_info && h->displays.size() == 2) || h->closed_text;
  }));
  ASSERT_TRUE(control->host() && control->host()->stream_info);
  d->frame(2);
  ASSERT_TRUE(d->shows("Session"));

  ASSERT_TRUE(choose("Display 2 (320×240)", "Displays"));
  auto lines = host_lines("display ", 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_after_client(lines.back()), "0x2");

  ASSERT_TRUE(choose("Privacy Mode"));
  lines = host_lines("privacy ", 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_after_client(lines.back()), "on");
  ASSERT_TRUE(frames_until(60s, [&] { return control->host()->privacy_mode; }));

  // Sound twice: off and on again (or on and off), each sent to the host; the
  // host logs changes only, and this harness has no sound output, so the
  // session may have told it "off" already.
  const bool sound = control->host()->sound_on;
  const std::size_t audio_before = host.lines_with("audio ").size();
  ASSERT_TRUE(choose("Sound"));
  ASSERT_TRUE(frames_until(60s, [&] { return control->host()->sound_on != sound; }));
  ASSERT_TRUE(choose("Sound"));
  ASSERT_TRUE(frames_until(60s, [&] { return control->host()->sound_on == sound; }));
  lines = host_lines("audio ", audio_before + 1);
  ASSERT_GT(lines.size(), audio_before);
  ASSERT_TRUE(frames_until(60s, [&] {
    lines = host.lines_with("audio ");
    return tail_after_client(lines.back()) == (sound ? "on" : "off");
  })) << lines.back();

  d->click(ImVec2(500, 400));  // the checkboxes left the menu open
  d->frame(2);
  ASSERT_TRUE(choose("Fit Front Window"));
  lines = host_lines("fit ", 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_after_client(lines.back()), "1");

  // Lock Screen: Super_L and Control_L around q, released in reverse order
  ASSERT_TRUE(choose("Lock Screen", "Mac Shortcuts"));
  std::vector<std::string> keys;
  frames_until(std::chrono::seconds(60), [&] {
    keys.clear();
    for (const auto& l : host.lines_with("event ")) {
      if (const auto at = l.find(" key "); at != std::string::npos) keys.push_back(l.substr(at + 5));
    }
    return keys.size() >= 6;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"ffeb down", "ffe3 down", "71 down", "71 up", "ffe3 up", "ffeb up"}));
}

TEST_F(HostMenuPeer, StatisticsAgreeWithTheSession) {
  ASSERT_TRUE(frames_until(std::chrono::seconds(60), [&] {
    auto* h = control->host();
    return h == nullptr || h->closed_text || (h->stats && h->stats->fps > 0 && newest_picture(*h));
  }));
  ASSERT_TRUE(control->host() && control->host()->stats);
  d->frame();
  ASSERT_TRUE(choose("Show Statistics"));
  ASSERT_TRUE(frames_until(60s, [&] { return control->host()->show_statistics; }));
  const HostSessionWindow& w = *control->host();
  ASSERT_TRUE(host_stats_shown(w));
  const auto stats = *w.stats;
  const auto lines = host_stats_lines(Language::English, w, newest_picture(w).get(), 0, std::nullopt);
  ASSERT_GE(lines.size(), 4u);
  // the session's own figures, as it measured them; the host sends 10 pictures a second
  EXPECT_EQ(lines[0], fmt::format("{:.0f} fps · {:.1f} Mbit/s", stats.fps, stats.mbps));
  EXPECT_GT(stats.fps, 0.0);
  EXPECT_LT(stats.fps, 20.0);
  // the picture and the stream: 320x240 from the host
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Picture 320×240 of 320×240"), lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Decoder "); }));
  // and the toolbar's pill shows the same frame rate
  EXPECT_TRUE(d->seen().shows_part(fmt::format("{:.0f} fps", control->host()->stats->fps)));
}

}  // namespace
}  // namespace vt::app
