// VNC sessions in the real window against real servers: TigerVNC's Xvnc and
// x11vnc (started by the tests on displays of their own) and vt-fake-vnc (in
// process). What the window shows is read back and compared with the
// server's own screen; what the window sends is read back on the server
// (its X pointer, an input logger on its display, vt-fake-vnc's log). Keys
// are real X key events (xdotool) on the test's own display.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_vnc_server.h"
#include "app/window.h"
#include "headless/picture.h"
#include "support/peers.h"
#include "views/vnc_view.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"

namespace vt::app {
namespace {

using gui_testing::AppDriver;
using rfb::test::VncPeer;
using std::chrono::seconds;

constexpr int kBar = 44;  // the toolbar above the picture (points = pixels at scale 1)

bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): fixed commands of the test
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

Options vnc_options(uint16_t port) {
  Options o;
  o.vnc = "127.0.0.1:" + std::to_string(port);
  return o;
}

// The App in a window sized so that a W x H screen is shown at 1:1 under the
// toolbar (the window is at least 480 x 320).
struct VncWindow {
  AppDriver d;
  VncWindow(Options o, int w, int h, Language lang = Language::English)
      : d(std::move(o), {float(w), float(h + kBar), 1.0f, true}, lang) {
    const ImVec2 size = d.drawable_size();
    EXPECT_EQ(size.x, float(w));
    EXPECT_EQ(size.y, float(h + kBar));
  }

  VncSessionWindow* w() { return d.app().sessions ? d.app().sessions->vnc() : nullptr; }
  // Runs frames until `pred` holds (at most `limit`).
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      d.shell().pump_events(10);
      d.frame();
      if (pred()) return true;
    }
    return false;
  }
  uint64_t updates() {
    if (!w() || !w()->session) return 0;
    return w()->session->shared->lock()->updates;
  }
  bool picture_shown() { return w() && w()->connected && updates() > 0; }
  const VncCounters& counters() { return d.app().vnc_renderer->counters(); }
  // Focuses the window (no window manager here) and waits until SDL sees it.
  bool focus() {
    return until([&] {
      if (SDL_GetKeyboardFocus() == d.shell().window()) return true;
      SDL_SetWindowInputFocus(d.shell().window());
      return false;
    }, seconds(60));
  }
};

// Clicks the widget recorded under `id` in the last frame.
bool click_seen_id(AppDriver& d, std::string_view id) {
  const auto w = d.seen().find_id(id);
  if (!w) return false;
  d.click(w->centre());
  return true;
}

// The largest channel difference between the window's picture area and the
// server's screen (RGB bytes) at 1:1.
int picture_difference(const RgbaPicture& pic, const std::vector<uint8_t>& rgb, int w, int h) {
  if (pic.width < uint64_t(w) || pic.height < uint64_t(h + kBar) || rgb.size() < std::size_t(w) * h * 3) return 256;
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const int a = pic.pixels[(std::size_t(y + kBar) * pic.width + x) * 4 + c];
        const int b = rgb[(std::size_t(y) * w + x) * 3 + c];
        worst = std::max(worst, std::abs(a - b));
      }
  return worst;
}

// Runs frames until the window shows the server's screen exactly; the last difference.
int show_exactly(VncWindow& win, const VncPeer& peer, int w, int h) {
  int diff = 256;
  win.until([&] {
    if (!win.picture_shown()) return false;
    diff = picture_difference(win.d.read_back(), peer.grab(uint16_t(w), uint16_t(h)), w, h);
    return diff == 0;
  });
  return diff;
}

TEST(VncSessionGui, XvncPictureAtOneToOneDamageOnlyAndResize) {
  constexpr int W = 480, H = 300;
  auto peer = VncPeer::xvnc({W, H, ""});
  ASSERT_TRUE(peer);
  VncWindow win(vnc_options(peer->port), W, H);
  ASSERT_EQ(show_exactly(win, *peer, W, H), 0);
  // connected: the toolbar offers the session menu (at 480 points the status pill gives way to the controls)
  EXPECT_TRUE(win.d.shows("Session"));
  EXPECT_EQ(win.counters().texture_creations, 1u);

  // A rectangle drawn on the server: shown, and only about its pixels uploaded.
  const uint64_t before = win.counters().uploaded_pixels;
  ASSERT_TRUE(peer->x11({"fill", "250", "20", "30", "40", "30", "64", "64"}));
  ASSERT_EQ(show_exactly(win, *peer, W, H), 0);
  const uint64_t uploaded = win.counters().uploaded_pixels - before;
  EXPECT_GE(uploaded, 64u * 64u);
  EXPECT_LE(uploaded, 4u * 64u * 64u) << "a full picture is " << W * H;

  // The server's screen resized: a new texture of the new size, the whole picture fitted again.
  ASSERT_TRUE(rfb::test::run({"xrandr", "-display", peer->display_name(), "--fb", "600x450"}));
  ASSERT_TRUE(win.until([&] { return win.d.app().vnc_renderer->texture_width() == 600; }));
  EXPECT_EQ(win.d.app().vnc_renderer->texture_height(), 450u);
  EXPECT_EQ(win.counters().texture_creations, 2u);
  // 600 x 450 in a 480 x 300 area: 400 x 300, centred; its middle shows the server's middle.
  ASSERT_TRUE(peer->x11({"fill", "20", "240", "30", "250", "175", "100", "100"}));
  ASSERT_TRUE(win.until([&] {
    const RgbaPicture pic = win.d.read_back();
    return gui_testing::pixel_at(pic, W / 2, kBar + H / 2) == gui_testing::Rgb{20, 240, 30};
  }));
  const RgbaPicture pic = win.d.read_back();
  EXPECT_EQ(gui_testing::pixel_at(pic, 10, kBar + H / 2), (gui_testing::Rgb{0, 0, 0}));  // the black margin
}

// The pointer at 1:1 and zoomed in, a click, the wheel in every direction,
// and a key, as the server's own input log sees them.
TEST(VncSessionGui, XvncPointerAtAZoomedViewWheelAndKeys) {
  constexpr int W = 480, H = 300;
  auto peer = VncPeer::xvnc({W, H, ""});
  ASSERT_TRUE(peer);
  peer->start_input_log();
  VncWindow win(vnc_options(peer->port), W, H);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  const ViewRect area{0, float(kBar), float(W), float(kBar + H)};

  // At 1:1 the window point is the server pixel.
  win.d.move_to(ImVec2(100, kBar + 50));
  ASSERT_TRUE(win.until([&] { return peer->pointer() == std::pair{100, 50}; }));

  // Zoomed in 3x around the centre (as the toolbar's zoom does), then moved:
  // the view pans after the pointer and the server's pointer lands on the
  // pixel under it.
  set_view_zoom(win.w()->view_transform, area, W, H, W / 2.0f, kBar + H / 2.0f, 3.0f);
  const ImVec2 p(250, kBar + 150);
  win.d.move_to(p);
  win.d.frame();
  const ViewGeometry g = fit_view_rect(win.w()->view_transform, area, W, H);
  const RemotePoint expected = map_to_remote(g, p.x, p.y);
  // the pan keeps the pointer's place: 250/480 of the way across the picture
  EXPECT_NEAR(expected.x, 250.0 / W * (W - 1), 3);
  EXPECT_NEAR(expected.y, 150.0 / H * (H - 1), 3);
  ASSERT_TRUE(win.until([&] { return peer->pointer() == std::pair<int, int>{expected.x, expected.y}; }))
      << "expected " << expected.x << "," << expected.y;
  // A click there, and a wheel step up (button 4).
  win.d.click(p);
  EXPECT_TRUE(peer->wait_input(fmt::format("button-press 1 {} {}", expected.x, expected.y)));
  EXPECT_TRUE(peer->wait_input(fmt::format("button-release 1 {} {}", expected.x, expected.y)));
  win.d.wheel(0, 1);
  win.d.frame();
  EXPECT_TRUE(peer->wait_input(fmt::format("button-press 4 {} {}", expected.x, expected.y)));
  EXPECT_TRUE(peer->wait_input(fmt::format("button-release 4 {} {}", expected.x, expected.y)));

  // The wheel turned on this display as a mouse does it (X buttons 4 to 7)
  // reaches the server as the same buttons: up, down, left, right.
  const auto presses = [&] {
    std::vector<std::string> out;
    std::istringstream log(peer->input_log());
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("button-press ")) out.push_back(line);
    }
    return out;
  };
  int x = 0, y = 0;
  SDL_GetWindowPosition(win.d.shell().window(), &x, &y);
  ASSERT_TRUE(sh(fmt::format("xdotool mousemove {} {}", x + 200, y + kBar + 100)));
  std::pair<int, int> at{-1, -1};
  ASSERT_TRUE(win.until([&] {
    const auto now = peer->pointer();
    if (!now || *now == std::pair<int, int>{expected.x, expected.y}) return false;
    at = *now;
    return true;
  }));
  const std::size_t before = presses().size();
  std::vector<std::string> turned;
  for (const int button : {4, 5, 6, 7}) {
    ASSERT_TRUE(sh(fmt::format("xdotool click {}", button)));
    turned.push_back(fmt::format("button-press {} {} {}", button, at.first, at.second));
    win.until([&] { return presses().size() >= before + turned.size(); });
  }
  const auto all = presses();
  EXPECT_EQ(std::vector<std::string>(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end()), turned);

  // A key typed on this display arrives on the server's.
  ASSERT_TRUE(win.focus());
  ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));
  ASSERT_TRUE(sh("xdotool key x"));
  win.until([&] { return peer->input_log().find("key-release 0x78") != std::string::npos; }, seconds(60));
  EXPECT_TRUE(peer->wait_input("key-press 0x78"));
  EXPECT_TRUE(peer->wait_input("key-release 0x78"));
}

// The vt-fake-vnc log's key and pointer lines, in order.
std::vector<std::string> input_lines(const vt::testing::FakeVncServer& s) {
  std::vector<std::string> out;
  for (const auto& l : s.log()) {
    if (l.starts_with("key ") || l.starts_with("pointer ") || l.starts_with("cut-text ")) out.push_back(l);
  }
  return out;
}
std::vector<std::string> key_lines(const vt::testing::FakeVncServer& s) {
  std::vector<std::string> out;
  for (const auto& l : input_lines(s)) {
    if (l.starts_with("key ")) out.push_back(l);
  }
  return out;
}
// vt-fake-vnc showing its test pattern on a 480 x 300 screen, without sign-in.
vt::testing::FakeVncOptions pattern_server() {
  vt::testing::FakeVncOptions o;
  o.test_pattern = true;
  o.width = 480;
  o.height = 300;
  return o;
}

std::string key_line(bool down, uint32_t sym) { return fmt::format("key down={} keysym={:#x}", down ? 1 : 0, sym); }

TEST(VncSessionGui, KeysReachTheServerInOrderThroughTheLayout) {
  vt::testing::FakeVncServer server(pattern_server());
  VncWindow win(vnc_options(server.port()), 480, 300);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  ASSERT_TRUE(win.focus());
  const auto typed = [&](const std::string& keys, std::size_t lines) {
    const std::size_t had = key_lines(server).size();
    EXPECT_TRUE(sh("xdotool " + keys));
    win.until([&] { return key_lines(server).size() >= had + lines; }, seconds(60));
    const auto all = key_lines(server);
    return std::vector<std::string>(all.begin() + std::ptrdiff_t(std::min(had, all.size())), all.end());
  };

  ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));
  EXPECT_EQ(typed("keydown shift key a keyup shift key Up", 6),
            (std::vector<std::string>{key_line(true, 0xFFE1), key_line(true, 'A'), key_line(false, 'A'),
                                      key_line(false, 0xFFE1), key_line(true, 0xFF52), key_line(false, 0xFF52)}));
  // Shift released before the letter: the letter's release names what its press sent.
  EXPECT_EQ(typed("keydown shift keydown b keyup shift keyup b", 4),
            (std::vector<std::string>{key_line(true, 0xFFE1), key_line(true, 'B'), key_line(false, 0xFFE1),
                                      key_line(false, 'B')}));

  // German layout: AltGr+Q is the at sign; AltGr itself is not sent.
  ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout de -variant nodeadkeys -option ''"));
  EXPECT_EQ(typed("keydown ISO_Level3_Shift key q keyup ISO_Level3_Shift", 2),
            (std::vector<std::string>{key_line(true, '@'), key_line(false, '@')}));
  // z and y swap places on a German keyboard: the key labelled Z here is y's key there.
  EXPECT_EQ(typed("key --clearmodifiers z", 2), (std::vector<std::string>{key_line(true, 'z'), key_line(false, 'z')}));
  ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));

  // A key held when the window loses the focus is released on the server.
  EXPECT_EQ(typed("keydown c", 1), (std::vector<std::string>{key_line(true, 'c')}));
  SDL_Window* other = SDL_CreateWindow("other", 400, 0, 100, 100, SDL_WINDOW_SHOWN);
  ASSERT_NE(other, nullptr);
  const std::size_t had = key_lines(server).size();
  ASSERT_TRUE(win.until([&] {
    SDL_SetWindowInputFocus(other);
    return key_lines(server).size() > had;
  }));
  EXPECT_EQ(key_lines(server).back(), key_line(false, 'c'));
  EXPECT_TRUE(sh("xdotool keyup c"));
  SDL_DestroyWindow(other);
  ASSERT_TRUE(win.focus());

  // Ctrl+Alt+Return switches to full screen; the Return is not sent.
  EXPECT_EQ(typed("keydown ctrl keydown alt key Return keyup alt keyup ctrl", 4),
            (std::vector<std::string>{key_line(true, 0xFFE3), key_line(true, 0xFFE9), key_line(false, 0xFFE9),
                                      key_line(false, 0xFFE3)}));
  EXPECT_TRUE(win.until([&] { return win.d.shell().fullscreen(); }, seconds(60)));
  // Return alone is sent.
  EXPECT_EQ(typed("key Return", 2), (std::vector<std::string>{key_line(true, 0xFF0D), key_line(false, 0xFF0D)}));
}

// A screen larger than one frame's upload work reaches the window whole with
// no input at all: the frames that still have rectangles to write are drawn
// (not dropped as unchanged), and each asks for the next. The window shows the
// 4096 x 2160 screen shrunk four times; every row of the picture shows the
// pattern, none is a row of the background or of a texture never written.
TEST(VncSessionGui, AHugeScreenReachesTheWindowWholeWithoutInput) {
  constexpr int W = 4096, H = 2160, kScale = 4;
  vt::testing::FakeVncOptions o = pattern_server();
  o.width = W;
  o.height = H;
  vt::testing::FakeVncServer server(o);
  VncWindow win(vnc_options(server.port()), W / kScale, H / kScale);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  const auto& r = *win.d.app().vnc_renderer;
  EXPECT_TRUE(win.until([&] { return r.counters().uploaded_pixels >= uint64_t{W} * H && !r.upload_pending(); }))
      << "uploaded " << r.counters().uploaded_pixels << " of " << uint64_t{W} * H << " pixels";
  EXPECT_GT(r.counters().texture_creations, 0u);
  EXPECT_GT(r.tiles_allocated(), 1u) << "a 4096 x 2160 screen is held in tiles";
  const RgbaPicture pic = win.d.read_back();
  std::vector<int> uniform_rows;
  for (int y = kBar + 1; y < kBar + H / kScale - 1; ++y) {
    const uint8_t* row = &pic.pixels[std::size_t(y) * pic.width * 4];
    bool same = true;
    for (int x = 1; x < W / kScale && same; ++x) same = std::memcmp(row, row + x * 4, 3) == 0;
    if (same) uniform_rows.push_back(y - kBar);
  }
  EXPECT_TRUE(uniform_rows.empty()) << "rows of one colour: " << fmt::format("{}", uniform_rows);
}

// Pixels of the picture area (a W x H screen at 1:1 under the toolbar) that
// are black: the view's background, or the clear colour at most.
int black_pixels(const RgbaPicture& pic, int w, int h) {
  int n = 0;
  for (int y = kBar; y < kBar + h && y < int(pic.height); ++y)
    for (int x = 0; x < w && x < int(pic.width); ++x) {
      const uint8_t* p = &pic.pixels[(std::size_t(y) * pic.width + x) * 4];
      n += std::max({p[0], p[1], p[2]}) <= 8 ? 1 : 0;
    }
  return n;
}

// The toolbar's "Disconnect": every frame from the press until the library
// shows the session's picture, the one whose view ended the session too (its
// paint holds the session's last reference), never a black picture area. A
// quiet screen (the frames draw the view's cache) and a busy one (every
// update writes the whole screen again, so frames draw the tiles).
TEST(VncSessionGui, DisconnectShowsThePictureUntilTheLibraryIsDrawn) {
  constexpr int W = 480, H = 300;
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy screen" : "quiet screen");
    vt::testing::FakeVncOptions o = pattern_server();
    o.hostile_zrle = busy;
    vt::testing::FakeVncServer server(o);
    VncWindow win(vnc_options(server.port()), W, H);
    const auto& r = *win.d.app().vnc_renderer;
    ASSERT_TRUE(win.until([&] {
      return win.picture_shown() && r.counters().uploaded_pixels >= uint64_t{W} * H && (busy || !r.upload_pending());
    }));
    win.d.frame(2);
    const auto button = win.d.find("Disconnect");
    ASSERT_TRUE(button);
    const int black_before = black_pixels(win.d.read_back(), W, H);
    ASSERT_LT(black_before, W * H / 100);  // the picture is there

    win.d.move_to(button->centre());
    win.d.press(button->centre());
    std::vector<int> black;  // each frame's, from the press on
    black.push_back(black_pixels(win.d.read_back(), W, H));
    win.d.release(button->centre());
    // The frames built while the session was open; the first that takes the
    // release ends it.
    while (win.w() != nullptr && black.size() < 20) black.push_back(black_pixels(win.d.read_back(), W, H));
    ASSERT_EQ(win.w(), nullptr) << "Disconnect was not taken";
    for (std::size_t i = 0; i < black.size(); ++i) {
      EXPECT_LE(black[i], black_before) << "frame " << i << " of " << black.size() << " from the press";
    }
    // The next frame is the library's; the screen's tiles go back in it.
    win.d.frame();
    EXPECT_EQ(r.tiles_allocated(), 0u);
  }
}

TEST(VncSessionGui, ViewOnlySendsNothing) {
  vt::testing::FakeVncServer server(pattern_server());
  Options opts = vnc_options(server.port());
  opts.view_only = true;
  VncWindow win(opts, 480, 300);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  ASSERT_TRUE(win.focus());
  win.d.move_to(ImVec2(100, kBar + 100));
  win.d.click(ImVec2(120, kBar + 110));
  win.d.wheel(0, 2);
  // A key held until the window has seen it, then released.
  ASSERT_TRUE(sh("xdotool keydown a"));
  EXPECT_TRUE(win.until([] { return SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_A] != 0; }, seconds(60)));
  ASSERT_TRUE(sh("xdotool keyup a"));
  EXPECT_TRUE(win.until([] { return SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_A] == 0; }, seconds(60)));
  EXPECT_TRUE(platform::take_hook_events().empty());  // nothing was captured either
  // Ending the session: anything sent before would be logged before "closed".
  win.d.app().sessions->end_session();
  ASSERT_NE(server.wait_for("closed", seconds(60)), "");
  EXPECT_TRUE(input_lines(server).empty()) << input_lines(server).front();
}

// A drop on a VNC session is refused with the same message strip as the host
// session's: a pill centred at the bottom of the picture, 24 points above it.
TEST(VncSessionGui, ADroppedFileIsRefusedInTheBottomBanner) {
  vt::testing::FakeVncServer server(pattern_server());
  VncWindow win(vnc_options(server.port()), 640, 400);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  win.d.drop_file("/tmp/holiday.jpg");
  const std::string_view text = tr(Language::English, UiText::FilesOnlyWithVantrel);
  ASSERT_TRUE(win.until([&] { return win.d.shows(text); }));
  win.d.frame(2);  // the strip takes its size
  const auto label = win.d.find(text);
  ASSERT_TRUE(label);
  EXPECT_NEAR(label->centre().x, 320, 1.5);
  EXPECT_NEAR(label->max.y, kBar + 400 - 24 - 8, 2);
  if (const char* dir = std::getenv("VT_RENDER_PNG_DIR")) {
    (void)save_png_file(win.d.read_back(), std::string(dir) + "/vnc-banner.png", SaveTarget::Any);
  }
}

// vt-fake-vnc asking for the VNC password "s3cret", its test pattern behind.
vt::testing::FakeVncOptions password_server() {
  vt::testing::FakeVncOptions o;
  o.security = {2};
  o.password = "s3cret";
  o.test_pattern = true;
  return o;
}

// A computer of the library for `server`, reached by Screen Sharing.
store::Computer fake_desk(const vt::testing::FakeVncServer& server) {
  store::Computer c = store::new_computer("Fake Desk", "127.0.0.1:" + std::to_string(server.port()));
  c.connection_mode = store::ConnectionMode::ScreenSharing;
  return c;
}

TEST(VncSessionGui, PasswordSignInWrongThenRememberedAndReused) {
  vt::testing::FakeVncServer server(password_server());
  VncWindow win(Options{}, 640, 400);
  App& app = win.d.app();
  const store::Computer c = fake_desk(server);
  app.library_view.library.computers.push_back(c);
  app.sessions->connect_computer(c);

  ASSERT_TRUE(win.until([&] { return win.d.shows("This computer asks for a password."); }));
  EXPECT_TRUE(win.d.shows("Fake Desk"));
  EXPECT_FALSE(win.d.shows("Wrong username or password."));
  EXPECT_FALSE(win.d.seen().find_id("Name##vnc-user"));  // a password only
  const auto sign_in = win.d.seen().find_id("Sign In##vnc-sign-in");
  ASSERT_TRUE(sign_in);
  EXPECT_FALSE(sign_in->enabled);  // nothing typed yet

  // The password field has the focus: typing and Enter sign in.
  win.d.frame(3);  // the field takes the focus in the frame after the form appears
  win.d.type_text("wrong");
  win.d.frame(2);
  win.d.key(SDL_SCANCODE_RETURN);
  ASSERT_TRUE(win.until([&] { return win.d.shows("Wrong username or password."); }));
  EXPECT_FALSE(win.w()->connected);

  win.d.frame(3);
  win.d.type_text("s3cret");
  win.d.frame(2);
  ASSERT_TRUE(click_seen_id(win.d, "Sign In##vnc-sign-in"));
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  EXPECT_EQ(app.library_view.secrets->lock()->get("password:" + c.id), "s3cret");

  // The next connection signs in with the saved password.
  app.sessions->end_session();
  app.sessions->connect_computer(c);
  ASSERT_TRUE(win.until([&] { return win.picture_shown() || win.d.shows("Sign In"); }));
  EXPECT_TRUE(win.picture_shown());
}

// Keys as people and their tools send them: several within one frame. The
// password typed with Enter in one burst (a password manager's auto-type)
// signs in; three Backspaces pressed within one frame remove three
// characters; Enter pressed and released within one frame submits.
TEST(VncSessionGui, KeyBurstsWithinOneFrameEachAct) {
  vt::testing::FakeVncServer server(password_server());
  VncWindow win(Options{}, 640, 400);
  win.d.app().sessions->connect_computer(fake_desk(server));
  auto password = [&] { return win.w() && win.w()->sign_in ? win.w()->sign_in->password : std::string("-"); };

  ASSERT_TRUE(win.until([&] { return win.d.shows("This computer asks for a password."); }));
  win.d.frame(3);  // the field takes the focus in the frame after the form appears
  win.d.type_burst("Wrong1");
  win.d.key_burst(SDL_SCANCODE_RETURN);
  ASSERT_TRUE(win.until([&] { return win.d.shows("Wrong username or password."); }, seconds(20)))
      << "the Enter typed with the password was lost; the field holds " << password();

  win.d.frame(3);
  win.d.type_burst("s3cretXyz");
  win.d.frame();
  win.d.key_burst(SDL_SCANCODE_BACKSPACE, 3);
  ASSERT_TRUE(win.until([&] { return password() == "s3cret"; }, seconds(20))) << password();
  win.d.frame(3);
  EXPECT_EQ(password(), "s3cret");  // no fourth character went
  win.d.key_burst(SDL_SCANCODE_RETURN);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }, seconds(20)));
}

TEST(VncSessionGui, AppleRemoteDesktopSignInBellAndADropMidUpdate) {
  vt::testing::FakeVncOptions o;
  o.security = {30};
  o.ard_username = "ann";
  o.ard_password = "pw 1";
  o.test_pattern = true;
  vt::testing::FakeVncServer server(o);
  Options opts = vnc_options(server.port());
  opts.user = "ann";
  VncWindow win(opts, 640, 400, Language::Italian);
  ASSERT_TRUE(win.until([&] { return win.d.shows(tr(Language::Italian, UiText::AsksForUserAndPassword)); }));
  const auto user = win.d.seen().find_id("Nome##vnc-user");
  ASSERT_TRUE(user);
  ASSERT_TRUE(win.w()->sign_in);
  EXPECT_EQ(win.w()->sign_in->user_name, "ann");
  win.d.frame(3);
  win.d.type_text("pw 1");  // into the password field, which took the focus
  win.d.frame(2);
  ASSERT_TRUE(click_seen_id(win.d, "Accedi##vnc-sign-in"));
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  EXPECT_TRUE(win.d.shows("Sessione"));  // connected: the session menu is offered

  server.bell();
  server.drop_mid_update();
  ASSERT_TRUE(win.until([&] { return win.d.shows("Scollegato"); }));
  win.d.frame(2);  // the panel takes its size and place
  ASSERT_TRUE(win.w()->closed_text);
  EXPECT_TRUE(win.d.shows(*win.w()->closed_text));
  EXPECT_TRUE(win.d.shows("Indietro"));
  EXPECT_FALSE(win.d.shows(tr(Language::Italian, UiText::WakeMacAndReconnect)));  // no wake address
  // The panel is laid out 360 points wide (the text wraps there).
  const auto text = win.d.find(*win.w()->closed_text);
  ASSERT_TRUE(text);
  EXPECT_LE(text->width(), 360);
  EXPECT_LT(text->height(), 60);
  // Reconnect: the saved user name and password of this window sign in again.
  ASSERT_TRUE(win.d.click("Ricollega"));
  ASSERT_TRUE(win.until([&] { return !win.w()->closed_text && win.picture_shown(); }))
      << win.w()->closed_text.value_or("-") << " sign-in " << win.w()->sign_in.has_value() << " log "
      << fmt::format("{}", fmt::join(server.log(), " | "));
  ASSERT_TRUE(win.d.click("Scollega"));
  ASSERT_TRUE(win.until([&] { return win.w() == nullptr; }));
}

// A server that rings the bell as fast as it can. Every Bell asks the window
// for a frame, yet at most one wake-up waits in SDL's event queue at any time
// and no post is refused (a full queue would also drop the user's own input);
// the session's own queue keeps at most one Bell. The picture and input go on.
TEST(VncSessionGui, ABellFloodNeverFillsTheWindowsEventQueue) {
  vt::testing::FakeVncOptions o;
  o.test_pattern = true;
  o.bell_flood = true;
  vt::testing::FakeVncServer server(o);
  VncWindow win(vnc_options(server.port()), 480, 300);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  const auto start = win.d.shell().repaint_counts();
  std::size_t most_waiting = 0, most_events = 0;
  ASSERT_TRUE(win.until([&] {
    SDL_PumpEvents();
    const int waiting = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT);
    most_waiting = std::max(most_waiting, static_cast<std::size_t>(std::max(waiting, 0)));
    most_events = std::max(most_events, win.w()->session->events.pending());
    // Sent is not yet read (the socket buffers hold a good part of it on a
    // busy machine): the window must also have been woken by the bells.
    return !server.wait_for("sent 8 MiB of bells", std::chrono::milliseconds(0)).empty() &&
           win.d.shell().repaint_counts().requests > start.requests;
  }, seconds(120))) << "the bells did not come";
  const auto counts = win.d.shell().repaint_counts();
  EXPECT_EQ(counts.failures, 0u);
  EXPECT_LE(most_waiting, 1u) << "wake-ups piled up in SDL's queue";
  EXPECT_LE(most_events, 7u);
  EXPECT_GT(counts.requests, start.requests);
  EXPECT_TRUE(win.picture_shown());
  win.w()->session->commands.send(rfb::VncCommand::Key{true, 0x64});
  EXPECT_FALSE(server.wait_for("key down=1 keysym=0x64", seconds(60)).empty());
}

// The same flood in the program's own frame loop: thousands of wake-ups a
// second, yet the window builds a frame at most once a refresh of the display.
TEST(VncSessionGui, ABellFloodBuildsNoMoreFramesThanTheDisplayShows) {
  vt::testing::FakeVncOptions o;
  o.test_pattern = true;
  o.bell_flood = true;
  vt::testing::FakeVncServer server(o);
  VncWindow win(vnc_options(server.port()), 480, 300);
  ASSERT_TRUE(win.until([&] { return win.picture_shown(); }));
  auto& shell = win.d.shell();
  const auto built = [&] { return shell.frames_rendered() + shell.frames_unchanged(); };
  const auto bells_sent = [&] {
    const auto log = server.log();
    return std::ranges::count_if(log, [](const std::string& l) { return l.ends_with("MiB of bells"); });
  };
  const uint64_t frames = built();
  const auto bells = bells_sent();
  const auto start = std::chrono::steady_clock::now();
  run_frame_loop(shell, win.d.app(), [&] { return std::chrono::steady_clock::now() - start < seconds(3); });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double refreshes = took / shell.refresh_interval();
  ASSERT_GT(bells_sent(), bells) << "the bells stopped";
  EXPECT_LE(double(built() - frames), 1.5 * refreshes + 10) << "over " << took.count() << " s";
  EXPECT_TRUE(win.picture_shown());
}

class X11vncGui : public ::testing::TestWithParam<int> {};

TEST_P(X11vncGui, OldProtocolVersionsShowThePicture) {
  constexpr int W = 480, H = 280;
  auto peer = VncPeer::x11vnc(W, H, GetParam());
  ASSERT_TRUE(peer);
  VncWindow win(vnc_options(peer->port), W, H);
  EXPECT_EQ(show_exactly(win, *peer, W, H), 0);
}

INSTANTIATE_TEST_SUITE_P(Rfb33And37, X11vncGui, ::testing::Values(3, 7));

}  // namespace
}  // namespace vt::app
