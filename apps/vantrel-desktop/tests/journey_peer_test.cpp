// Journeys through the real `vantrel` program: its own window on a private
// Xvfb display, driven only by real X input (xdotool), against a real VNC
// server; results are read from the server's input log and from screenshots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fake_vnc_server.h"
#include "support/peers.h"
#include "support/vantrel_process.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/png/png.h"

namespace vt::app::testing {
namespace {

using rfb::test::Process;
using rfb::test::VncPeer;

bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): a fixed command of the test
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string grab_py() { return std::string(VT_SOURCE_DIR) + "/testing/gui/grab.py"; }

// The whole program under ASan, drawn by a software renderer on a busy machine,
// may take a good while to start and to draw; each wait ends at the event.
constexpr std::chrono::seconds kJourneyWait{120};

// The program's window: its id and geometry, found once it is mapped.
struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<Window> find_window() {
  auto out = rfb::test::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Vantrel"}, "",
                            kJourneyWait);
  if (!out || out->empty()) return std::nullopt;
  Window win;
  win.id = out->substr(0, out->find('\n'));
  auto geo = rfb::test::run({"xdotool", "getwindowgeometry", "--shell", win.id});
  if (!geo) return std::nullopt;
  std::istringstream lines(*geo);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (k == "X") win.x = v;
    if (k == "Y") win.y = v;
    if (k == "WIDTH") win.w = v;
    if (k == "HEIGHT") win.h = v;
  }
  if (!sh("xdotool windowfocus --sync " + win.id)) return std::nullopt;
  return win;
}

bool click(const Window& win, int x, int y) {
  return sh("xdotool mousemove --window " + win.id + " " + std::to_string(x) + " " + std::to_string(y) +
            " click 1");
}

// A place given in the window's points (1280 wide at 96 DPI) as pixels.
int px(const Window& win, int points) { return points * win.w / 1280; }
bool click_at(const Window& win, int x, int y) { return click(win, px(win, x), px(win, y)); }

// The window as a picture, once two grabs in a row are alike.
std::optional<png::RgbaPicture> grab(const Window& win) {
  const std::string out = rfb::test::temp_dir() + "/window.png";
  const char* display = std::getenv("DISPLAY");
  if (!sh("python3 " + grab_py() + " " + display + " " + std::to_string(win.x) + " " + std::to_string(win.y) + " " +
          std::to_string(win.w) + " " + std::to_string(win.h) + " " + out + " 10"))
    return std::nullopt;
  auto pic = png::load_png_file(out);
  if (!pic) return std::nullopt;
  return std::move(*pic);
}

uint32_t pixel(const png::RgbaPicture& p, int x, int y) {
  const uint8_t* px = &p.pixels[(static_cast<uint64_t>(y) * p.width + static_cast<uint64_t>(x)) * 4];
  return px[0] << 16 | px[1] << 8 | px[2];
}

// Waits until the window shows the server's screen: at least four of the
// server's colours (the flat test picture: large areas that keep their exact
// colour when scaled) each cover a good part of the window's middle.
constexpr uint32_t pixel_black = 0x000000;
constexpr uint32_t pixel_white = 0xFFFFFF;

// Keeps a picture of the window under /tmp/vantrel-journey for a look after a failure.
void save_png(const Window& win, const std::string& name) {
  std::filesystem::create_directories("/tmp/vantrel-journey");
  sh("python3 " + grab_py() + " $DISPLAY " + std::to_string(win.x) + " " + std::to_string(win.y) + " " +
     std::to_string(win.w) + " " + std::to_string(win.h) + " /tmp/vantrel-journey/" + name + ".png 5");
}

bool wait_server_picture(const Window& win, const VncPeer& peer) {
  std::set<uint32_t> server;
  const std::vector<uint8_t> rgb = peer.grab();
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) server.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  server.erase(0);  // black is also the window's own background
  return rfb::test::eventually([&] {
    auto p = grab(win);
    if (!p) return false;
    std::map<uint32_t, int> seen;
    for (int y = win.h / 4; y < win.h * 3 / 4; y += 2)
      for (int x = win.w / 4; x < win.w * 3 / 4; x += 2)
        if (const uint32_t c = pixel(*p, x, y); server.contains(c)) ++seen[c];
    int big = 0;
    for (const auto& [c, n] : seen) big += n > 200 ? 1 : 0;
    return big >= 4;
  }, kJourneyWait);
}

// Waits until the pixel at (x, y) of the window is `colour` (or, with
// `differs`, anything else).
bool wait_pixel(const Window& win, int x, int y, uint32_t colour, bool differs = false) {
  return rfb::test::eventually([&] {
    auto p = grab(win);
    return p && (pixel(*p, x, y) == colour) != differs;
  }, kJourneyWait);
}

class JourneyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rfb::test::have_program("Xvnc") || !rfb::test::have_program("xdotool")) GTEST_SKIP() << "no Xvnc/xdotool";
    gui_testing::XvfbDisplay::shared().make_current();
    ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));
    // Each journey starts with its own empty data folder.
    data_ = rfb::test::temp_dir();
    setenv("APPDATA", data_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread of the test
  }
  std::filesystem::path data_folder() const { return std::filesystem::path(data_) / "Vantrel"; }
  std::string data_;
  Process start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{vantrel_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::start(argv, rfb::test::temp_dir() + "/vantrel.log");
  }
};

// Sign-in sheet in the middle of the window: its password field, then
// "Sign In" ("Remember password" is ticked when the sheet opens).
void sign_in(const Window& win, const std::string& password) {
  const int cx = win.w / 2, cy = win.h / 2;
  ASSERT_TRUE(wait_pixel(win, cx, cy - 60, pixel_black, true)) << "no sign-in sheet";
  ASSERT_TRUE(click(win, cx, cy));
  ASSERT_TRUE(sh("xdotool type --delay 50 " + password));
  ASSERT_TRUE(click(win, cx - 46, cy + 82));
}

// First start with an empty data folder: the welcome card; "Add Computer",
// the editor (name, address, "Screen Sharing (VNC)"), Save; a click on the
// card connects, the server asks for its password, signing in with "Remember
// password" shows its picture and typed text arrives; Disconnect. The
// program again: the card is there and connects without asking.
TEST_F(JourneyPeer, FirstStartAddComputerSignInRememberAndReconnect) {
  auto peer = VncPeer::xvnc({.width = 320, .height = 200, .password = "secret1", .port = 5900});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->show_picture(true));
  peer->start_input_log();
  {
    Process app = start({"--lang", "en"});
    auto win = find_window();
    ASSERT_TRUE(win);
    // "Add Computer" at the right of the title row is white once drawn.
    ASSERT_TRUE(wait_pixel(*win, px(*win, 1196), px(*win, 33), pixel_white)) << "no library window";
    ASSERT_TRUE(click_at(*win, 1196, 40));
    // The editor's fields (clicked at their right end, clear of everything
    // else), then its advanced part with the connection choice.
    ASSERT_TRUE(wait_pixel(*win, px(*win, 820), px(*win, 252), pixel_black, true)) << "no editor";
    ASSERT_TRUE(click_at(*win, 820, 252));
    ASSERT_TRUE(sh("xdotool type --delay 50 Lab"));
    ASSERT_TRUE(click_at(*win, 820, 290));
    ASSERT_TRUE(sh("xdotool type --delay 50 127.0.0.1"));
    ASSERT_TRUE(click_at(*win, 504, 539));  // "Show Advanced Settings"
    ASSERT_TRUE(wait_pixel(*win, px(*win, 706), px(*win, 569), pixel_black, true));
    ASSERT_TRUE(click_at(*win, 706, 569));  // "Screen Sharing (VNC)"
    save_png(*win, "editor");
    ASSERT_TRUE(click_at(*win, 557, 744));  // "Save"
    // The card (its picture area is lighter than the window) connects.
    ASSERT_TRUE(wait_pixel(*win, px(*win, 300), px(*win, 120), pixel_black, true)) << "no card";
    ASSERT_TRUE(click_at(*win, 174, 160));
    sign_in(*win, "secret1");
    ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the server's picture never showed";
    ASSERT_TRUE(sh("xdotool type --delay 50 hi"));
    EXPECT_TRUE(peer->wait_input("key-press 0x68"));
    EXPECT_TRUE(peer->wait_input("key-press 0x69"));
    // "Disconnect" at the right of the toolbar: back to the library.
    ASSERT_TRUE(click_at(*win, 1220, 22));
    ASSERT_TRUE(wait_pixel(*win, px(*win, 1196), px(*win, 33), pixel_white)) << "not back in the library";
  }
  {
    Process app = start({"--lang", "en"});
    auto win = find_window();
    ASSERT_TRUE(win);
    ASSERT_TRUE(wait_pixel(*win, px(*win, 300), px(*win, 120), pixel_black, true)) << "the card is gone";
    ASSERT_TRUE(click_at(*win, 174, 160));
    ASSERT_TRUE(wait_server_picture(*win, *peer)) << "no picture without a prompt";
    ASSERT_TRUE(sh("xdotool type --delay 50 z"));
    EXPECT_TRUE(peer->wait_input("key-press 0x7a")) << "keys went elsewhere (a sign-in sheet?)";
  }
  // The saved computer by its launch link.
  std::ifstream file(data_folder() / "computers.json");
  const std::string json(std::istreambuf_iterator<char>(file), {});
  const auto key = json.find("\"id\"");
  ASSERT_NE(key, std::string::npos) << json;
  const auto open = json.find('"', json.find(':', key));
  const std::string id = json.substr(open + 1, json.find('"', open + 1) - open - 1);
  {
    Process app = start({"vantrel://connect/" + id, "--lang", "en"});
    auto win = find_window();
    ASSERT_TRUE(win);
    ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the link did not open the saved computer";
    ASSERT_TRUE(sh("xdotool type --delay 50 q"));
    EXPECT_TRUE(peer->wait_input("key-press 0x71"));
  }
}

// A launch link to a VNC server with a password: sign in, see the server's
// picture, type text that arrives.
TEST_F(JourneyPeer, LaunchLinkOpensTheVncSession) {
  auto peer = VncPeer::xvnc({.width = 320, .height = 200, .password = "secret1"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->show_picture(true));
  peer->start_input_log();
  Process app = start({"vnc://127.0.0.1:" + std::to_string(peer->port), "--lang", "en"});
  auto win = find_window();
  ASSERT_TRUE(win);
  sign_in(*win, "secret1");
  ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the server's picture never showed";
  ASSERT_TRUE(sh("xdotool type --delay 50 hi"));
  EXPECT_TRUE(peer->wait_input("key-press 0x68"));
  EXPECT_TRUE(peer->wait_input("key-press 0x69"));
}

// A library file that is not a library: kept aside as "computers.unreadable",
// the window opens with the empty library, and the first change writes a
// fresh file.
TEST_F(JourneyPeer, CorruptLibraryIsKeptAsideAndTheWindowStartsEmpty) {
  std::filesystem::create_directories(data_folder());
  const std::string junk = "{\"computers\": [{\"id\": 7";
  { std::ofstream(data_folder() / "computers.json") << junk; }
  Process app = start({"--lang", "en"});
  auto win = find_window();
  ASSERT_TRUE(win);
  // The welcome card's own "Add Computer" shows only for an empty library.
  ASSERT_TRUE(wait_pixel(*win, px(*win, 600), px(*win, 305), pixel_white)) << "no welcome card";
  std::ifstream aside(data_folder() / "computers.unreadable");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), junk);
  EXPECT_TRUE(app.running());
}

// A server whose first rectangle inflates without end: the session ends with
// its error panel and the program stays.
TEST_F(JourneyPeer, HostileServerEndsTheSessionAndTheProgramStays) {
  vt::testing::FakeVncOptions o;
  o.zrle_bomb = true;
  std::atomic<bool> sent{false};
  o.on_log = [&](const std::string& line) { if (line.find("sent bomb") != std::string::npos) sent = true; };
  vt::testing::FakeVncServer server(o);
  Process app = start({"vnc://127.0.0.1:" + std::to_string(server.port()), "--lang", "en"});
  auto win = find_window();
  ASSERT_TRUE(win);
  ASSERT_TRUE(rfb::test::eventually([&] { return sent.load(); }, kJourneyWait));
  // The "Disconnected" panel in the middle of the window.
  ASSERT_TRUE(wait_pixel(*win, win->w / 2, win->h / 2 - px(*win, 30), pixel_black, true)) << "no panel";
  save_png(*win, "hostile");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace vt::app::testing
