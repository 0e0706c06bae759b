// Journeys through the real `vantrel` program: its own window on a private
// Xvfb display, driven only by real X input (xdotool), against a real VNC
// server; results are read from the server's input log and from screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_vnc_server.h"
#include "support/journey_window.h"
#include "support/peers.h"
#include "support/vantrel_process.h"
#include "text/text_tables.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/png/png.h"

namespace vt::app::testing {
namespace {

using rfb::test::Process;
using rfb::test::VncPeer;
using std::chrono::seconds;

// Waits until the window shows the server's screen: at least four of the
// server's colours (the flat test picture: large areas that keep their exact
// colour when scaled) each cover a good part of the window's middle.
bool wait_server_picture(const Window& win, const VncPeer& peer) {
  std::set<uint32_t> server;
  const std::vector<uint8_t> rgb = peer.grab();
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) server.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  server.erase(0);  // black is also the window's own background
  const bool shown = rfb::test::eventually([&] {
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
  if (!shown) save_png(win, std::string("no-picture-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  return shown;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The texts in a rectangle of the window (pixels) as OCR reads them, in
// lower case with single spaces. The grab is made three times larger and
// read twice by tesseract: enlarged pixel by pixel (labels on buttons) and
// smoothed, then cut to black and white (small grey text).
std::string read_texts(const Window& win, int x, int y, int w, int h) {
  const std::string dir = rfb::test::temp_dir();
  if (!grab_file(win, x, y, w, h, dir + "/shot.png", 5)) return "";
  struct Pass {
    const char* scale;
    const char* layout;  // tesseract's page segmentation
  };
  std::string text;
  for (const Pass& pass : {Pass{"-filter Point -resize 300%", "6"},
                           Pass{"-filter Triangle -resize 300% -threshold 70%", "3"}}) {
    if (!sh("convert " + dir + "/shot.png -colorspace Gray -negate " + pass.scale + " " + dir + "/ocr.png"))
      return "";
    text += tesseract(dir + "/ocr.png", {"-l", "ita", "--psm", pass.layout}) + "\n";
  }
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return lower(out);
}

// A text of the window in both languages.
struct Wording {
  std::string_view italian, english;
};
Wording wording(UiText key) { return {tr(Language::Italian, key), tr(Language::English, key)}; }
Wording wording(CommonText key) { return {common_text(Language::Italian, key), common_text(Language::English, key)}; }

// Waits (reading the rectangle again and again) until every Italian text of
// `texts` is there; then none of their English texts may be.
void expect_italian(const Window& win, int x, int y, int w, int h, const std::vector<Wording>& texts,
                    const std::string& where) {
  std::string seen;
  rfb::test::eventually([&] {
    seen = read_texts(win, x, y, w, h);
    return std::ranges::all_of(texts, [&](const Wording& t) { return seen.contains(lower(t.italian)); });
  }, kJourneyWait);
  save_png(win, "italian-" + where);
  for (const Wording& t : texts) {
    EXPECT_TRUE(seen.contains(lower(t.italian))) << where << ": no \"" << t.italian << "\" in: " << seen;
    EXPECT_FALSE(seen.contains(lower(t.english))) << where << ": \"" << t.english << "\" in: " << seen;
  }
}

// The CLIPBOARD text of the program's display, or none.
std::optional<std::string> local_clipboard() {
  return rfb::test::run({"xclip", "-o", "-selection", "clipboard"}, "", seconds(10));
}

// Makes `text` the CLIPBOARD of the program's display, as another program
// copying it would (xclip serves it until the returned process ends).
Process copy_here(const std::string& text) {
  const std::string dir = rfb::test::temp_dir();
  std::ofstream(dir + "/copied.txt", std::ios::binary) << text;
  return Process::start({"xclip", "-quiet", "-selection", "clipboard", "-i", dir + "/copied.txt"}, dir + "/xclip.log");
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
  void TearDown() override {
    // What the program said, for a look at why a journey failed.
    if (HasFailure() && !log_.empty()) std::cerr << "--- the program's output:\n" << program_output() << "---\n";
  }
  // What the program started last has written so far.
  std::string program_output() const {
    std::ifstream log(log_);
    return std::string(std::istreambuf_iterator<char>(log), {});
  }
  std::filesystem::path data_folder() const { return std::filesystem::path(data_) / "Vantrel"; }
  std::string data_;
  std::string log_;  // the output of the program started last
  Process start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{vantrel_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    log_ = rfb::test::temp_dir() + "/vantrel.log";
    return Process::start(argv, log_);
  }
};

// Sign-in sheet in the middle of the window: its password field, then
// "Sign In" ("Remember password" is ticked when the sheet opens). Or as a
// password manager's auto-type signs in: the password and Enter typed at
// once, a key's press and release often within one frame.
enum class SignInBy { Button, AutoType };
void sign_in(const Window& win, const std::string& password, SignInBy by = SignInBy::Button) {
  const int cx = win.w / 2, cy = win.h / 2;
  ASSERT_TRUE(wait_pixel(win, cx, cy - 60, pixel_black, true)) << "no sign-in sheet";
  ASSERT_TRUE(click(win, cx, cy));
  if (by == SignInBy::AutoType) {
    ASSERT_TRUE(sh("xdotool type " + password + " && xdotool key Return"));
    return;
  }
  ASSERT_TRUE(sh("xdotool type --delay 50 " + password));
  ASSERT_TRUE(click(win, cx - 46, cy + 82));
}

// First start with an empty data folder: the welcome card; "Add Computer",
// the editor (name, address, "Screen Sharing (VNC)"), Save; a click on the
// card connects, the server asks for its password, signing in with "Remember
// password" shows its picture, typed text arrives and copied text goes both
// ways; Disconnect. The program again: the card is there and connects
// without asking.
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
    ASSERT_TRUE(wait_pixel(*win, px(*win, 820), px(*win, 267), pixel_black, true)) << "no editor";
    ASSERT_TRUE(click_at(*win, 820, 267));
    ASSERT_TRUE(sh("xdotool type --delay 50 Lab"));
    ASSERT_TRUE(click_at(*win, 820, 305));
    ASSERT_TRUE(sh("xdotool type --delay 50 127.0.0.1"));
    ASSERT_TRUE(click_at(*win, 504, 534));  // "Show Advanced Settings"
    ASSERT_TRUE(wait_pixel(*win, px(*win, 706), px(*win, 557), pixel_black, true));
    ASSERT_TRUE(click_at(*win, 706, 557));  // "Screen Sharing (VNC)"
    save_png(*win, "editor");
    ASSERT_TRUE(click_at(*win, 557, 741));  // "Save"
    // The card (its picture area is lighter than the window) connects.
    ASSERT_TRUE(wait_pixel(*win, px(*win, 300), px(*win, 120), pixel_black, true)) << "no card";
    ASSERT_TRUE(click_at(*win, 174, 160));
    sign_in(*win, "secret1");
    ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the server's picture never showed";
    ASSERT_TRUE(sh("xdotool type --delay 50 hi"));
    EXPECT_TRUE(peer->wait_input("key-press 0x68"));
    EXPECT_TRUE(peer->wait_input("key-press 0x69"));
    // Copied text goes both ways: the server's lands on this display's
    // clipboard, and text copied here lands on the server's.
    peer->set_clipboard("from the server è");
    EXPECT_TRUE(rfb::test::eventually([&] { return local_clipboard() == "from the server è"; }, kJourneyWait))
        << local_clipboard().value_or("(none)");
    const Process owner = copy_here("from this PC");
    EXPECT_TRUE(rfb::test::eventually([&] { return peer->clipboard() == "from this PC"; }, kJourneyWait))
        << peer->clipboard().value_or("(none)");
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

// The server's key lines logged after the first `from` of them.
std::vector<std::string> key_lines_after(const VncPeer& peer, std::size_t from) {
  std::vector<std::string> lines;
  std::istringstream log(peer.input_log());
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("key-")) lines.push_back(line);
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

// A launch link to a VNC server with a password: sign in as auto-type does
// (the password and Enter at once), see the server's picture, type text that
// arrives. Then keys as a tool types them, all at once and repeated back to
// back (a doubled letter, two Backspaces, capitals with a letter between
// them, Shift+Tab): the server gets every press and release, in order, with
// Shift down exactly while it was.
TEST_F(JourneyPeer, LaunchLinkOpensTheVncSession) {
  auto peer = VncPeer::xvnc({.width = 320, .height = 200, .password = "secret1"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->show_picture(true));
  peer->start_input_log();
  Process app = start({"vnc://127.0.0.1:" + std::to_string(peer->port), "--lang", "en"});
  auto win = find_window();
  ASSERT_TRUE(win);
  sign_in(*win, "secret1", SignInBy::AutoType);
  ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the server's picture never showed (the Enter was lost?)";
  ASSERT_TRUE(sh("xdotool type --delay 50 hi"));
  EXPECT_TRUE(peer->wait_input("key-press 0x68"));
  EXPECT_TRUE(peer->wait_input("key-release 0x69"));

  const std::size_t before = key_lines_after(*peer, 0).size();
  ASSERT_TRUE(sh("xdotool key --delay 0 a a BackSpace BackSpace shift+t r shift+e shift+Tab"));
  // xdotool lets Shift go before the key it holds.
  const std::vector<std::string> expected = {
      "key-press 0x61",     "key-release 0x61",   "key-press 0x61",     "key-release 0x61",
      "key-press 0xff08",   "key-release 0xff08", "key-press 0xff08",   "key-release 0xff08",
      "key-press 0xffe1",   "key-press 0x74",     "key-release 0xffe1", "key-release 0x74",
      "key-press 0x72",     "key-release 0x72",   "key-press 0xffe1",   "key-press 0x65",
      "key-release 0xffe1", "key-release 0x65",   "key-press 0xffe1",   "key-press 0xff09",
      "key-release 0xffe1", "key-release 0xff09"};
  rfb::test::eventually([&] { return key_lines_after(*peer, before).size() >= expected.size(); }, kJourneyWait);
  EXPECT_EQ(key_lines_after(*peer, before), expected);
}

// What the server's input log says was typed after the first `from` typed
// keys (each press's keysym at the level its modifiers chose).
std::vector<uint32_t> typed_keysyms(const VncPeer& peer) {
  std::vector<uint32_t> out;
  std::istringstream log(peer.input_log());
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("typed ")) out.push_back(static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 16)));
  }
  return out;
}
std::string typed_after(const VncPeer& peer, std::size_t from) {
  std::vector<uint32_t> syms = typed_keysyms(peer);
  syms.erase(syms.begin(), syms.begin() + static_cast<std::ptrdiff_t>(std::min(from, syms.size())));
  return text_of_keysyms(syms);
}

// A VNC session (no password) with the server's input log running, and the
// picture shown: keys typed now go to the server.
class JourneyKeys : public JourneyPeer {
 protected:
  void open_session() {
    peer_ = VncPeer::xvnc({.width = 320, .height = 200});
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(peer_->show_picture(true));
    peer_->start_input_log();
    app_ = start({"vnc://127.0.0.1:" + std::to_string(peer_->port), "--lang", "en"});
    win_ = find_window();
    ASSERT_TRUE(win_);
    ASSERT_TRUE(wait_server_picture(*win_, *peer_)) << "the server's picture never showed";
    // The session has the keys once a key typed arrives.
    ASSERT_TRUE(sh("xdotool type --delay 50 z"));
    ASSERT_TRUE(peer_->wait_input("key-release 0x7a"));
  }
  // Types with `command` and waits until the server got `text` (or 60 s).
  std::string type(const std::string& command, const std::string& text) {
    const std::size_t before = typed_keysyms(*peer_).size();
    EXPECT_TRUE(sh(command)) << command;
    std::string got;
    rfb::test::eventually([&] {
      got = typed_after(*peer_, before);
      return got.size() >= text.size();
    }, std::chrono::seconds(60));
    // Whatever else comes in the next moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return typed_after(*peer_, before);
  }
  std::unique_ptr<VncPeer> peer_;
  Process app_;
  std::optional<Window> win_;
};

// Characters that keys without a scancode of their own type: the keypad's
// parentheses, which plain Xlib finds for "(" and ")" (XKeysymToKeycode, as
// scripts and auto-type tools find keys), all in one XTest flush; and
// characters off the layout, which xdotool types through a key code it binds
// for the moment. Each arrives as typed.
TEST_F(JourneyKeys, KeysWithoutAScancodeArriveAsTyped) {
  open_session();
  if (HasFatalFailure()) return;
  EXPECT_EQ(type("python3 " + gui_tool("xtest_type.py") + " 'A(B)C9(0)9'", "A(B)C9(0)9"), "A(B)C9(0)9");
  // (The server binds each character it lacks to a spare key code of its own
  // and soon to the next one: a gap lets its input log read each in time.)
  const std::string off_layout = "café naïve 5€ Ωmega";
  EXPECT_EQ(type("xdotool type --delay 80 '" + off_layout + "'", off_layout), off_layout);
}

// Dead keys on a German layout (the server's is German too): each accent
// and the letter after it arrive as the one character they compose; an
// accent that composes with nothing arrives on its own, then the key.
TEST_F(JourneyKeys, DeadKeysArriveComposed) {
  ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout de -variant '' -option ''"));
  open_session();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(sh("DISPLAY=" + peer_->display_name() + " setxkbmap -layout de"));
  // (A gap between the keys, for the server's input log: see above.)
  EXPECT_EQ(type("xdotool key --delay 80 dead_acute e dead_circumflex a dead_grave u", "éâù"), "éâù");
  EXPECT_EQ(type("xdotool key --delay 80 dead_circumflex space dead_acute q", "^´q"), "^´q");
}

// A key held down repeats in the session as the local display repeats it:
// one press, more presses of it while it is held, one release.
TEST_F(JourneyKeys, AHeldKeyRepeats) {
  open_session();
  if (HasFatalFailure()) return;
  const std::size_t before = key_lines_after(*peer_, 0).size();
  ASSERT_TRUE(sh("xdotool keydown x"));
  const auto presses = [&] {
    return std::ranges::count(key_lines_after(*peer_, before), std::string("key-press 0x78"));
  };
  EXPECT_TRUE(rfb::test::eventually([&] { return presses() >= 4; }, std::chrono::seconds(60)))
      << "presses of the held key: " << presses();
  ASSERT_TRUE(sh("xdotool keyup x"));
  ASSERT_TRUE(rfb::test::eventually([&] {
    const auto lines = key_lines_after(*peer_, before);
    return !lines.empty() && lines.back() == "key-release 0x78";
  }, std::chrono::seconds(60)));
  const std::vector<std::string> lines = key_lines_after(*peer_, before);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(static_cast<std::size_t>(presses()), lines.size() - 1) << "a release between the presses: " << [&] {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(typed_after(*peer_, typed_keysyms(*peer_).size() - static_cast<std::size_t>(presses())),
            std::string(static_cast<std::size_t>(presses()), 'x'));
}

// "--fullscreen" under a window manager (openbox on a display of the test's
// own, as full screen is the manager's to grant): the window covers the
// whole screen and is marked full screen; Ctrl+Alt+Enter in the session gives
// the normal window back.
TEST_F(JourneyPeer, FullScreenOptionAndCtrlAltEnterLeavesIt) {
  if (!rfb::test::have_program("openbox") || !rfb::test::have_program("xprop")) GTEST_SKIP() << "no openbox/xprop";
  const gui_testing::ScreenSpec spec{.width = 1600, .height = 1000};
  struct SharedDisplayAfter {
    ~SharedDisplayAfter() { gui_testing::XvfbDisplay::shared().make_current(); }
  } shared_display_after;  // the tests that follow find the process's display
  gui_testing::XvfbDisplay screen(spec);
  ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"));
  Process wm = Process::start({"openbox", "--sm-disable"}, rfb::test::temp_dir() + "/openbox.log");
  ASSERT_TRUE(rfb::test::eventually([] {
    auto out = rfb::test::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return out && out->find("window id") != std::string::npos;
  }, kJourneyWait)) << "openbox did not start";
  auto peer = VncPeer::xvnc({.width = 320, .height = 200});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->show_picture(true));
  Process app = start({"vnc://127.0.0.1:" + std::to_string(peer->port), "--fullscreen", "--lang", "en"});
  auto win = find_window();
  ASSERT_TRUE(win);
  const auto full_screen = [&] {
    auto state = rfb::test::run({"xprop", "-id", win->id, "_NET_WM_STATE"});
    return state && state->find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  };
  ASSERT_TRUE(rfb::test::eventually([&] {
    return full_screen() && read_geometry(*win) && win->w == spec.width && win->h == spec.height;
  }, kJourneyWait)) << "not full screen: " << win->x << "," << win->y << " " << win->w << "x" << win->h;
  EXPECT_EQ(win->x, 0);
  EXPECT_EQ(win->y, 0);
  ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the server's picture never showed";
  ASSERT_TRUE(sh("xdotool key ctrl+alt+Return"));
  EXPECT_TRUE(rfb::test::eventually([&] {
    return !full_screen() && read_geometry(*win) && win->w < spec.width && win->h < spec.height;
  }, kJourneyWait)) << "still full screen: " << win->w << "x" << win->h;
  EXPECT_TRUE(app.running());
}

// "--lang it": the library (the welcome card), the editor, a VNC session's
// sign-in panel and its toolbar show the Italian texts and none of the
// English ones, as OCR reads them from the window.
TEST_F(JourneyPeer, ItalianTextsThroughout) {
  if (!rfb::test::have_program("tesseract") || !rfb::test::have_program("convert")) GTEST_SKIP() << "no tesseract";
  auto peer = VncPeer::xvnc({.width = 320, .height = 200, .password = "secret1"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->show_picture(true));
  {
    Process app = start({"--lang", "it"});
    auto win = find_window();
    ASSERT_TRUE(win);
    expect_italian(*win, 0, 0, win->w, px(*win, 400), {wording(UiText::WelcomeTitle), wording(CommonText::AddComputer)},
                   "library");
    ASSERT_TRUE(click_at(*win, 1196, 40));
    expect_italian(*win, 0, 0, win->w, win->h,
                   {wording(UiText::NewComputer), wording(UiText::NameAndAddress),
                    wording(UiText::ShowAdvancedSettings)},
                   "editor");
  }
  Process app = start({"vnc://127.0.0.1:" + std::to_string(peer->port), "--lang", "it"});
  auto win = find_window();
  ASSERT_TRUE(win);
  expect_italian(*win, 0, 0, win->w, win->h,
                 {wording(UiText::SignIn), wording(UiText::AsksForPassword), wording(UiText::RememberPassword)},
                 "sign-in");
  sign_in(*win, "secret1");
  ASSERT_TRUE(wait_server_picture(*win, *peer)) << "the server's picture never showed";
  expect_italian(*win, 0, 0, win->w, px(*win, 48), {wording(CommonText::FullScreen), wording(CommonText::Disconnect)},
                 "toolbar");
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
  ASSERT_TRUE(wait_pixel(*win, px(*win, 600), px(*win, 275), pixel_white)) << "no welcome card";
  std::ifstream aside(data_folder() / "computers.unreadable");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), junk);
  EXPECT_TRUE(rfb::test::eventually([&] {
    return program_output().find("couldn't be read; it was kept as " +
                                 (data_folder() / "computers.unreadable").string()) != std::string::npos;
  }, kJourneyWait)) << "the set-aside file was not reported";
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
