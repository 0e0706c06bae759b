// The host session window against the Selka test host (run in process on a
// thread): the pairing code and the answer, the picture read back against
// the host's own picture, pointer, wheel and keys arriving at the host at the
// right coordinates and in order, the window size as a resize request, the
// host's cursor drawn at the pointer, and the disconnected panel with
// Reconnect after the host ends the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "views/session_panels.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"
#include "vt/selka_host/host_server.h"
#include "vt/stream_fixtures/picture.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using gui_testing::AppDriver;

constexpr int kRemoteW = 640, kRemoteH = 360;
constexpr float kBar = 44;  // the toolbar, at scale 1

// The test host on a thread, its log lines collected.
class Host {
 public:
  explicit Host(selka_host::ServerOptions options) : options_(std::move(options)) {
    options_.close_now = &close_;
    thread_ = std::thread([this] {
      auto error = selka_host::run_host_server(options_, stop_, [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      });
      if (error) {
        std::lock_guard lock(mutex_);
        lines_.push_back("error " + *error);
      }
    });
  }
  ~Host() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> lines_with(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::optional<std::string> endpoint() const {
    auto l = lines_with("listening ");
    if (l.empty()) return std::nullopt;
    return l.front().substr(10);
  }
  // The content of every "event" line ("pointer 1 2 0"), in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& l : lines_with("event ")) {
      // event <client> <id> <what...>
      std::size_t p = l.find(' ', 6);
      p = l.find(' ', p + 1);
      out.push_back(l.substr(p + 1));
    }
    return out;
  }
  void close_sessions() { close_ = true; }
  bool close_pending() const { return close_.load(); }
  // A client said hello after the host last ended its sessions (or never ended any).
  bool hello_after_last_close() const {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->starts_with("closed ")) return false;
      if (it->starts_with("hello ")) return true;
    }
    return false;
  }

 private:
  selka_host::ServerOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

selka_host::ServerOptions host_options(bool cursor = false) {
  selka_host::ServerOptions o;
  o.key = *crypto::generate_keypair();
  o.video = selka_host::VideoMode::Still;
  o.width = kRemoteW;
  o.height = kRemoteH;
  o.fps = 10;
  o.cursor = cursor;
  o.paired = false;  // every client pairs; the host user allows at once
  return o;
}

using gui_testing::frames_until;

// The window's area is exactly the host's picture: one window pixel a remote pixel.
std::unique_ptr<AppDriver> open_window(const Host& host) {
  Options o;
  o.ephemeral = true;
  o.four20 = true;
  while (!host.endpoint()) std::this_thread::sleep_for(5ms);
  o.connect = *host.endpoint();
  return std::make_unique<AppDriver>(o, gui_testing::DriverConfig{kRemoteW, kRemoteH + kBar, 1.0f, true});
}

HostSessionWindow* session(AppDriver& d) { return d.app().sessions ? d.app().sessions->host() : nullptr; }

bool has_picture(AppDriver& d) {
  auto* w = session(d);
  return w != nullptr && w->runner && w->runner->shared()->latest_frame() != nullptr;
}

// Answers the pairing prompt with "Codes Match" (checking the code against
// the host's) and waits for the first picture.
void pair_and_stream(AppDriver& d, const Host& host) {
  ASSERT_TRUE(frames_until(d, 60s, [&] { return !host.lines_with("pairing ").empty() && d.shows("Codes Match"); }));
  d.frame(3);  // the panel settles (its first frame measures it)
  const std::string line = host.lines_with("pairing ").front();
  const std::string code = line.substr(line.find(' ', 8) + 1);
  EXPECT_TRUE(d.shows(code)) << code;
  ASSERT_TRUE(d.click("Codes Match"));
  ASSERT_TRUE(session(d));
  EXPECT_TRUE(session(d)->pairing_answered);
  // On a busy machine the session may stall and try the host again; this host
  // pairs every new connection, so a later prompt is answered the same way.
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    if (d.shows("Codes Match")) d.click("Codes Match");
    return has_picture(d) && !d.shows("Codes Match");
  })) << [&] {
    std::string out;
    for (const auto& l : host.lines_with("")) out += l + "\n";
    if (auto* w = session(d)) {
      out += "closed: " + w->closed_text.value_or("-") + " stream: " + (w->stream_info ? "yes" : "no");
    }
    return out;
  }();
  d.frame(3);
}

bool wait_events(AppDriver& d, const Host& host, std::size_t count) {
  return frames_until(d, 60s, [&] { return host.events().size() >= count; });
}

TEST(HostViewGui, PairsShowsThePictureAndSendsPointerWheelAndResize) {
  Host host(host_options());
  auto d = open_window(host);
  pair_and_stream(*d, host);
  EXPECT_FALSE(d->shows("Codes Match"));

  // The picture against the host's own test card.
  const RgbaPicture pic = d->read_back();
  ASSERT_EQ(pic.width, static_cast<uint64_t>(kRemoteW));
  const std::vector<uint8_t> card = fixtures::test_card_rgb(kRemoteW, kRemoteH);
  double sum = 0;
  for (int y = 0; y < kRemoteH; ++y) {
    for (int x = 0; x < kRemoteW; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double a = pic.pixels[(static_cast<std::size_t>(y + kBar) * pic.width + x) * 4 + c];
        const double b = card[(static_cast<std::size_t>(y) * kRemoteW + x) * 3 + c];
        sum += (a - b) * (a - b);
      }
    }
  }
  const double psnr = 10 * std::log10(255.0 * 255.0 / (sum / (kRemoteW * kRemoteH * 3.0)));
  EXPECT_GT(psnr, 30.0);

  // A click at remote (100, 50), then two wheel lines away from the user.
  const std::size_t before = host.events().size();
  d->click(ImVec2(100, kBar + 50));
  d->wheel(0, 2);
  ASSERT_TRUE(wait_events(*d, host, before + 4));
  const auto ev = host.events();
  EXPECT_EQ(std::vector<std::string>(ev.begin() + static_cast<std::ptrdiff_t>(before), ev.end()),
            (std::vector<std::string>{"pointer 100 50 0", "pointer 100 50 1", "pointer 100 50 0", "scroll 0 2"}));

  // A press on the toolbar is not sent; a wheel turn over the toolbar neither.
  d->click(ImVec2(100, 10));
  d->wheel(0, 1);
  d->frame(3);
  EXPECT_EQ(host.events().size(), before + 4);

  // A new window size reaches the host once it has held for 400 ms.
  ASSERT_TRUE(d->resize(800, 500));
  ASSERT_TRUE(frames_until(*d, 60s, [&] {
    for (const auto& l : host.lines_with("setup ")) {
      if (l.ends_with(" 800x456")) return true;
    }
    return false;
  }));
  EXPECT_EQ(session(*d)->remote_size, (client::Viewport{800, 456}));
}

TEST(HostViewGui, TheHostsCursorIsDrawnAtThePointer) {
  Host host(host_options(true));
  auto d = open_window(host);
  pair_and_stream(*d, host);
  d->move_to(ImVec2(100, 100));
  ASSERT_TRUE(frames_until(*d, 60s, [&] { return session(*d)->cursors.textures.contains(7); }));
  const RgbaPicture pic = d->read_back();
  // Hotspot (2, 3) at the pointer: the white quarter covers (98, 97) to
  // (106, 105), the red rest down to (114, 113).
  const auto white = gui_testing::pixel_at(pic, 102, 101);
  const auto red = gui_testing::pixel_at(pic, 110, 109);
  EXPECT_GT(white.g, 230) << int(white.r) << " " << int(white.g) << " " << int(white.b);
  EXPECT_GT(red.r, 230);
  EXPECT_LT(red.g, 25);
  EXPECT_EQ(session(*d)->missing_cursor_images, std::vector<uint32_t>{});

  // With the pointer on the toolbar the host's cursor shows where the host
  // reports it: the picture's centre, remote (320, 180).
  // (Drawn within a frame or two; on a busy machine the next pictures may
  // come later, so the frames run until it shows.)
  d->move_to(ImVec2(100, 20));
  RgbaPicture at_host;
  const auto at_the_hosts_place = [&] {
    at_host = d->read_back();
    return gui_testing::pixel_at(at_host, 322, 225).g > 230 && gui_testing::pixel_at(at_host, 330, 233).g < 25 &&
           gui_testing::pixel_at(at_host, 330, 233).r > 230 &&
           gui_testing::pixel_at(at_host, 102, 101).r < 230;  // gone from the old place (grey bar there)
  };
  EXPECT_TRUE(frames_until(*d, 60s, at_the_hosts_place)) << [&] {
    std::string out;
    for (auto [x, y] : {std::pair{322, 225}, std::pair{330, 233}, std::pair{102, 101}}) {
      const auto p = gui_testing::pixel_at(at_host, x, y);
      out += std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(int(p.r)) + " " +
             std::to_string(int(p.g)) + " " + std::to_string(int(p.b)) + "\n";
    }
    return out;
  }();
}

TEST(HostViewGui, KeysArriveInOrderAndCtrlAltReturnTogglesFullScreen) {
  Host host(host_options());
  auto d = open_window(host);
  pair_and_stream(*d, host);
  SDL_Window* window = d->shell().window();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (SDL_GetKeyboardFocus() != window && std::chrono::steady_clock::now() < deadline) {
    SDL_SetWindowInputFocus(window);
    d->frame();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(SDL_GetKeyboardFocus(), window);
  // Only the keys: the pointer may move as the window changes.
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& e : host.events()) {
      if (e.starts_with("key ")) out.push_back(e);
    }
    return out;
  };
  // Keys go out only while a stream runs. A host that was only slow keeps
  // its connection; should the path break all the same, the session connects
  // again and keys typed meanwhile are rightly dropped. So each round first
  // waits for a stream with its picture (this host pairs every new connection:
  // its prompt is answered as before), and only the last round counts.
  std::size_t base = 0;
  bool arrived = false;
  for (int round = 0; round < 3 && !arrived; ++round) {
    ASSERT_TRUE(frames_until(*d, 60s, [&] {
      if (d->shows("Codes Match")) d->click("Codes Match");
      return session(*d) && session(*d)->stream_info && has_picture(*d) && !d->shows("Codes Match");
    }));
    base = keys().size();
    bool lost = false;
    d->key(SDL_SCANCODE_A, KMOD_SHIFT);
    d->key(SDL_SCANCODE_1);
    arrived = frames_until(*d, 60s, [&] {
      lost = lost || !session(*d) || !session(*d)->stream_info;
      return lost || keys().size() >= base + 6;
    }) && !lost;
  }
  ASSERT_TRUE(arrived) << [&] {
    std::string out;
    for (const auto& e : host.events()) out += e + "\n";
    return out;
  }();
  const auto from_base = [&] {
    const std::vector<std::string> all = keys();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(base), all.end());
  };
  EXPECT_EQ(from_base(), (std::vector<std::string>{"key ffe1 down", "key 41 down", "key 41 up", "key ffe1 up",
                                                   "key 31 down", "key 31 up"}));

  // Ctrl+Alt+Return: full screen, and no Return reaches the host.
  d->key(SDL_SCANCODE_RETURN, KMOD_CTRL | KMOD_ALT);
  ASSERT_TRUE(frames_until(*d, 60s, [&] { return d->shell().fullscreen() && keys().size() >= base + 10; }));
  d->frame(3);
  const std::vector<std::string> after = from_base();
  EXPECT_EQ(std::vector<std::string>(after.begin() + 6, after.end()),
            (std::vector<std::string>{"key ffe3 down", "key ffe9 down", "key ffe9 up", "key ffe3 up"}));
}

// Keys typed while the session is still connecting are the user's own, not
// the host's: nothing is captured, so nothing is sent once the stream starts.
TEST(HostViewGui, KeysAreNotCapturedBeforeTheStream) {
  Options o;
  o.ephemeral = true;
  o.connect = "127.0.0.1:9";  // nobody answers: the session keeps trying
  AppDriver d(o, gui_testing::DriverConfig{kRemoteW, kRemoteH + kBar, 1.0f, true});
  SDL_Window* window = d.shell().window();
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    if (SDL_GetKeyboardFocus() == window) return true;
    SDL_SetWindowInputFocus(window);
    return false;
  }));
  ASSERT_TRUE(d.shows("Connecting…"));
  d.key(SDL_SCANCODE_A);
  d.frame(3);
  ASSERT_TRUE(d.app().sessions && d.app().sessions->host());
  EXPECT_FALSE(d.app().sessions->host()->stream_info);
  EXPECT_TRUE(platform::take_hook_events().empty());
}

TEST(HostViewGui, AHeldKeyIsReleasedWhenTheWindowLosesFocus) {
  Host host(host_options());
  auto d = open_window(host);
  pair_and_stream(*d, host);
  SDL_Window* window = d->shell().window();
  const auto focus = [&](SDL_Window* target) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (SDL_GetKeyboardFocus() != target && std::chrono::steady_clock::now() < deadline) {
      SDL_SetWindowInputFocus(target);
      d->frame();
      std::this_thread::sleep_for(20ms);
    }
    return SDL_GetKeyboardFocus() == target;
  };
  ASSERT_TRUE(focus(window));
  d->key_down(SDL_SCANCODE_B);
  const auto seen = [&](const std::string& what) { return std::ranges::count(host.events(), what) > 0; };
  ASSERT_TRUE(frames_until(*d, 60s, [&] { return seen("key 62 down"); }));
  SDL_Window* other = SDL_CreateWindow("other", 0, 0, 100, 100, SDL_WINDOW_SHOWN);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(focus(other));
  ASSERT_TRUE(frames_until(*d, 60s, [&] { return seen("key 62 up"); }));
  EXPECT_TRUE(session(*d)->keys.pressed.empty());
  SDL_DestroyWindow(other);
}

TEST(HostViewGui, HostEndingTheSessionShowsThePanelAndReconnectReconnects) {
  Host host(host_options());
  auto d = open_window(host);
  pair_and_stream(*d, host);
  host.close_sessions();
  // A stall on a busy machine has the viewer try the host again on a new
  // connection; one that reaches the host only after the close is a session
  // the host has not ended yet, so the host ends that one too.
  ASSERT_TRUE(frames_until(*d, 60s, [&] {
    if (d->shows("Disconnected")) return true;
    if (!host.close_pending() && host.hello_after_last_close()) host.close_sessions();
    return false;
  }));
  d->frame(3);
  EXPECT_TRUE(d->shows("Back"));
  EXPECT_TRUE(d->shows("Reconnect"));
  EXPECT_FALSE(d->shows("Wake Mac and Reconnect"));  // a typed address has nothing to wake
  EXPECT_FALSE(d->shows("Waiting for the picture…"));
  const std::size_t hellos = host.lines_with("hello ").size();
  ASSERT_TRUE(d->click("Reconnect"));
  ASSERT_TRUE(frames_until(*d, 60s, [&] { return host.lines_with("hello ").size() > hellos; }));
  ASSERT_TRUE(session(*d));
  EXPECT_FALSE(session(*d)->closed_text);
  EXPECT_FALSE(d->shows("Disconnected"));
}

TEST(HostViewGui, ABannerStaysInsideThePictureArea) {
  const ViewRect area{40, 60, 440, 300};
  const std::string long_text(40, 'x');
  std::string message;
  for (int i = 0; i < 6; ++i) message += long_text + " ";
  gui_testing::FrameDriver d({480, 320, 1.0f, true}, [&] {
    overlay_area("banner", message, area);
    overlay_area("input", "Short", ViewRect{0, 0, 480, 320});
  });
  d.frame(3);
  const RgbaPicture pic = d.read_back();
  if (const char* dir = std::getenv("VT_RENDER_PNG_DIR")) {
    (void)save_png_file(pic, std::string(dir) + "/banner.png", SaveTarget::Any);
  }
  for (const auto& w : d.seen().widgets()) {
    if (w.text.starts_with("xxx")) {
      EXPECT_GE(w.min.x, area.min_x);
      EXPECT_LE(w.max.x, area.max_x);
      EXPECT_LE(w.max.y, area.max_y - 24);
    }
  }
  // The short one is a pill centred 24 points above the bottom.
  const auto short_label = d.find("Short");
  ASSERT_TRUE(short_label);
  EXPECT_NEAR(short_label->centre().x, 240, 1.5);
  EXPECT_NEAR(short_label->max.y, 320 - 24 - 8, 2);
}

}  // namespace
}  // namespace vt::app
