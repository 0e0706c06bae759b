// Journeys of the real `vantrel` program with a Selka host found on the
// network: two namespaces joined by a veth pair, each with its own
// avahi-daemon; the test host (testing/selka-host) and its DNS-SD record on
// one side, the program with its own X display, home folder and SDL's "disk"
// audio output on the other. The program is driven only by real X input
// (xdotool, and an XDND drag source for dropped files); results are read from
// the host's log, the program's files and the window's picture (OCR for the
// pairing code).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "selka_host_process.h"
#include "support/disk_audio.h"
#include "support/journey_window.h"
#include "support/peers.h"
#include "support/vantrel_process.h"
#include "vt/base/files.h"
#include "vt/crypto/primitives.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/stream_fixtures/opus_tone.h"
#include "vt/testing/lan.h"
#include "vt/testing/temp_dir.h"

namespace vt::app::testing {
namespace {

using namespace std::chrono_literals;
using client::testing::SelkaHostProcess;
using rfb::test::eventually;
using rfb::test::Process;
using vt::testing::Lan;

constexpr const char* kHostAddress = "198.51.100.1";
constexpr const char* kHostPort = "5960";
constexpr const char* kHostName = "Studio Mac";

// A folder for the pictures handed to tesseract (made on first use, removed at exit).
const std::string& scratch_dir() {
  static const std::string dir = rfb::test::temp_dir();
  return dir;
}

// The text tesseract reads in a rectangle of the window (pixels).
std::string ocr(const Window& win, int x, int y, int w, int h, const std::vector<std::string>& options = {}) {
  const std::string file = scratch_dir() + "/ocr.png";
  return grab_file(win, x, y, w, h, file, 5) ? tesseract(file, options) : "";
}

std::string digits(const std::string& text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c >= '0' && c <= '9'; });
  return out;
}

// Where the host's travelling box (its one flat colour, Y 200 Cb 90 Cr 220:
// about RGB 255 173 134) is in a band of the window across its middle, where
// the box travels: the centre of its pixels, when enough of them show.
struct Spot {
  int x = 0, y = 0;
};
std::optional<Spot> host_box(const Window& win) {
  auto band = grab_rect(win, 0, win.h / 2 - px(win, 60), win.w, px(win, 120), 0);
  if (!band) return std::nullopt;
  const png::RgbaPicture& p = *band;
  long sx = 0, sy = 0, n = 0;
  for (uint32_t y = 0; y < p.height; y += 2) {
    for (uint32_t x = 0; x < p.width; x += 2) {
      const uint8_t* c = &p.pixels[(static_cast<std::size_t>(y) * p.width + x) * 4];
      if (c[0] > 215 && std::abs(c[1] - 173) < 40 && std::abs(c[2] - 134) < 40) sx += x, sy += y, ++n;
    }
  }
  if (n < 300) return std::nullopt;
  return Spot{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

// The box in two grabs a third of a second apart: moved (the host's stream is
// shown live) or still (the picture froze).
bool box_moves(const Window& win, bool moving) {
  auto pa = host_box(win);
  std::this_thread::sleep_for(300ms);
  auto pb = host_box(win);
  if (!pa || !pb) return false;
  return (std::abs(pa->x - pb->x) + std::abs(pa->y - pb->y) > 3) == moving;
}

std::string sha256_hex(const std::string& bytes) {
  const auto digest = crypto::sha256({std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
  return fmt::format("{:02x}", fmt::join(digest, ""));
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string read_text(const std::filesystem::path& p) { return base::read_file(p).value_or(""); }

// The whole frames of two float samples a growing file holds past byte
// `from`; `from` moves past them.
std::string frames_from(const std::filesystem::path& p, std::size_t& from) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const auto size = static_cast<std::size_t>(in.tellg());
  if (size <= from) return "";
  in.seekg(static_cast<std::streamoff>(from));
  std::string out((size - from) / 8 * 8, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()) / 8 * 8);
  from += out.size();
  return out;
}

// Keeps a picture of the window when the journey failed.
struct FailureShot {
  const Window& win;
  std::string name;
  ~FailureShot() {
    if (::testing::Test::HasFailure()) save_png(win, name);
  }
};

class JourneyHostPeer : public vt::testing::LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(rfb::test::have_program("xdotool"));
    ASSERT_TRUE(rfb::test::have_program("tesseract")) << "tesseract-ocr is missing: run scripts/install-deps";
    gui_testing::private_home();  // made here, so that the view side's child only uses it
    scratch_dir();
    std::filesystem::create_directories(home());
    publisher_ = lan->spawn(Lan::Side::Host, {"avahi-publish", "-s", kHostName, "_selka._udp", kHostPort, "p=mac"},
                            "publish.log");
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data_folder() const { return home() / ".config" / "Vantrel"; }
  std::filesystem::path audio_file() const { return dir_.path() / "audio.raw"; }

  // The host in its namespace, with its fixed key and its paired clients kept in a file.
  std::unique_ptr<SelkaHostProcess> start_host(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--bind", kHostAddress, "--port", kHostPort,
                                  "--key", client::testing::key_arg(client::testing::test_key(9)),
                                  "--pairings", (dir_.path() / "pairings").string(),
                                  "--video", "moving", "--size", "320x240", "--fps", "15"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<SelkaHostProcess>(
        args, 60s, std::vector<std::string>{Lan::script(), "exec", lan->state().string(), "host"});
  }

  // Runs `body` on the viewer's side: a child process in its namespace with
  // its own X display and the program's home folder.
  void on_viewer_side(const std::function<void()>& body) {
    const int rc = lan->run_in(Lan::Side::View, [&] {
      gui_testing::XvfbDisplay display({1920, 1080, 96});
      setenv("HOME", home().c_str(), 1);
      for (const char* v : {"APPDATA", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) unsetenv(v);
      setenv("SDL_AUDIODRIVER", "disk", 1);
      setenv("SDL_DISKAUDIOFILE", audio_file().c_str(), 1);
      body();
    });
    EXPECT_EQ(rc, 0) << "the viewer's side failed; its window is under /tmp/vantrel-journey; logs in "
                     << lan->state().string() << " and " << dir_.path().string();
  }

  // The program started the way `make run` starts it: directly, on the
  // network of wherever it runs (here the viewer's namespace, with its veth
  // to the host), with the test build in place of the release build.
  Process start_app() {
    auto recipe = rfb::test::run({"make", "-s", "-n", "-C", VT_SOURCE_DIR, "run", "ARGS=--lang en"});
    EXPECT_TRUE(recipe) << "make -n run failed";
    std::string line = recipe ? *recipe : "";
    while (!line.empty() && line.back() == '\n') line.pop_back();
    line = line.substr(line.rfind('\n') + 1);
    const std::string program = "./build/release/apps/vantrel-desktop/vantrel";
    EXPECT_EQ(line, program + " --lang en") << "make run starts the program some other way";
    return Process::start({vantrel_path(), "--lang", "en"}, (dir_.path() / "vantrel.log").string());
  }

  // From the library: the host's row in "On Your Network" (under the welcome
  // card of an empty library); its Connect saves it and starts the session;
  // the code shown is the host's; "Codes Match"; the host's picture moves in
  // the window.
  void connect_and_pair(const Window& win, SelkaHostProcess& host) {
    std::string row;
    ASSERT_TRUE(eventually([&] {
      row = ocr(win, px(win, 80), px(win, 383), px(win, 320), px(win, 24));
      return row.find(kHostName) != std::string::npos;
    }, 60s)) << "the host was not found; the row reads " << row;
    ASSERT_TRUE(click_at(win, 1196, 401));  // "Connect"
    ASSERT_TRUE(eventually([&] { return read_text(data_folder() / "computers.json").find(kHostName) != std::string::npos; },
                           60s))
        << "the host was not saved";
    auto line = host.wait_for_line("pairing ", 60s);
    ASSERT_TRUE(line) << "the host showed no code";
    const std::string code = digits(line->substr(line->size() - 7));  // "... 123 456"
    ASSERT_EQ(code.size(), 6u) << *line;
    // The code line of the prompt in the middle of the window.
    std::string read;
    EXPECT_TRUE(eventually([&] {
      read = digits(ocr(win, px(win, 480), px(win, 345), px(win, 320), px(win, 64),
                        {"--psm", "7", "-c", "tessedit_char_whitelist=0123456789 "}));
      return read == code;
    }, 60s)) << "the window shows " << read << ", the host " << code;
    ASSERT_TRUE(click_at(win, 652, 483));  // "Codes Match"
    ASSERT_TRUE(host.wait_for_line("established ", 60s));
    ASSERT_TRUE(eventually([&] { return box_moves(win, true); }, 60s)) << "the host's picture does not show";
    // Saved from its row with the host's IPv4 address (found next to its
    // link-local IPv6 one).
    EXPECT_NE(read_text(data_folder() / "computers.json").find("\"localAddress\": \"198.51.100.1\""),
              std::string::npos)
        << read_text(data_folder() / "computers.json");
    // The saved computer learnt the host's key.
    EXPECT_TRUE(eventually([&] {
      return read_text(data_folder() / "computers.json").find(host.public_key_hex()) != std::string::npos;
    }, 60s)) << read_text(data_folder() / "computers.json");
  }

  vt::testing::TempDir dir_{"vt-host-journey"};
  Lan::Process publisher_;
};

// The host found on the network is saved and paired from the window; a file
// dropped on the window arrives at the host bit-exact, the host's file lands
// in Downloads bit-exact, and its tone plays.
TEST_F(JourneyHostPeer, FoundHostPairsShowsItsPictureAndTradesFilesAndSound) {
  const std::string to_host = random_bytes(300'000, 1);
  const std::string from_host = random_bytes(200'000, 2);
  const auto dropped = dir_.path() / "dropped file.bin";
  const auto sent = dir_.path() / "from-host.bin";
  { std::ofstream(dropped, std::ios::binary) << to_host; }
  { std::ofstream(sent, std::ios::binary) << from_host; }
  on_viewer_side([&] {
    auto host = start_host({"--tone", "--send-file", sent.string()});
    ASSERT_TRUE(host->running());
    Process app = start_app();
    auto win = find_window();
    ASSERT_TRUE(win);
    FailureShot shot{*win, "host-journey"};
    connect_and_pair(*win, *host);
    if (HasFatalFailure()) return;
    // A file dropped in the middle of the window, the way a file manager drops it.
    ASSERT_TRUE(sh(fmt::format("python3 {} $DISPLAY {} {} {} '{}' --timeout 60", gui_tool("xdnd_drop.py"), win->id,
                               win->x + win->w / 2, win->y + win->h / 2, dropped.string())))
        << "the window took no drop";
    auto arrived = host->wait_for_line("file-sha256 ", 60s);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->ends_with(" dropped file.bin " + sha256_hex(to_host))) << *arrived;
    // The host's file, received in the home folder's Downloads.
    EXPECT_TRUE(eventually([&] { return read_text(home() / "Downloads" / "from-host.bin") == from_host; }, 60s))
        << "the host's file did not land in Downloads";
    // Sound: the host's tone, at its pitch and level, in what SDL's disk
    // driver played, once a second of it has played. On a busy machine it
    // plays late and in pieces (packets arrive in bursts; the ring keeps at
    // most 200 ms), so the second is counted over all that played, not over
    // the last seconds of the clock.
    ASSERT_TRUE(host->wait_for_line("audio ", 60s));
    std::vector<float> sound;
    std::size_t read = 0;
    ASSERT_TRUE(eventually([&] {
      const auto more = sounding_left_channel(frames_from(audio_file(), read));
      sound.insert(sound.end(), more.begin(), more.end());
      return sound.size() >= 48000;
    }, 60s)) << "no sound played: " << sound.size() << " samples of it in " << read << " bytes";
    const auto second = std::span<const float>(sound).last(48000);
    EXPECT_NEAR(dominant_frequency(second, 48000), 440.0, 10.0);
    EXPECT_NEAR(fixtures::measure_tone(second, 1, 0).level, 0.5, 0.05);
  });
}

// A paired host goes away (its process ends) and comes back on the same
// address and key: the session reconnects by itself and the picture moves
// again. The program restarted: the saved host connects from its card with
// no code, and the host pairs nobody.
TEST_F(JourneyHostPeer, PairedHostComesBackAndTheNextStartNeedsNoCode) {
  on_viewer_side([&] {
    auto host = start_host();
    ASSERT_TRUE(host->running());
    {
      Process app = start_app();
      auto win = find_window();
      ASSERT_TRUE(win);
      FailureShot shot{*win, "host-journey-reconnect"};
      connect_and_pair(*win, *host);
      if (HasFatalFailure()) return;
      host.reset();  // gone
      ASSERT_TRUE(eventually([&] { return box_moves(*win, false); }, 60s)) << "the picture went on without the host";
      host = start_host();
      ASSERT_TRUE(host->running());
      ASSERT_TRUE(host->wait_for_line("established ", 60s)) << "the session did not come back";
      EXPECT_TRUE(eventually([&] { return box_moves(*win, true); }, 60s)) << "the picture did not come back";
      EXPECT_TRUE(host->lines_with("pairing ").empty()) << "the host was paired again";
    }
    Process app = start_app();
    auto win = find_window();
    ASSERT_TRUE(win);
    FailureShot shot{*win, "host-journey-restart"};
    // The saved host's card is the first of the library.
    ASSERT_TRUE(wait_pixel(*win, px(*win, 300), px(*win, 120), pixel_black, true)) << "no card";
    const std::size_t sessions = host->lines_with("established ").size();
    ASSERT_TRUE(click_at(*win, 174, 160));
    ASSERT_TRUE(eventually([&] { return host->lines_with("established ").size() > sessions; }, 60s));
    EXPECT_TRUE(eventually([&] { return box_moves(*win, true); }, 60s)) << "no picture";
    EXPECT_TRUE(host->lines_with("pairing ").empty()) << "the saved host asked for a code";

    // Keys reach the host as the characters typed: the keypad's parentheses
    // that plain Xlib finds for "(" and ")", in one XTest flush; characters
    // off the layout that xdotool types through a key code bound for the
    // moment; dead keys on a German layout, composed here.
    const auto typed = [&] {
      std::vector<uint32_t> downs;
      for (const std::string& line : host->lines_with("event ")) {
        const auto at = line.find(" key ");
        if (at == std::string::npos || !line.ends_with(" down")) continue;
        downs.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 5), nullptr, 16)));
      }
      return text_of_keysyms(downs);
    };
    const std::string before = typed();
    const std::string text = "A(B)9(0)café 5€éâù";
    ASSERT_TRUE(sh("python3 " + gui_tool("xtest_type.py") + " 'A(B)9(0)'"));
    ASSERT_TRUE(sh("xdotool type 'café 5€'"));
    ASSERT_TRUE(sh("setxkbmap -rules evdev -model pc105 -layout de -variant '' -option ''"));
    ASSERT_TRUE(sh("xdotool key --delay 0 dead_acute e dead_circumflex a dead_grave u"));
    std::string got;
    EXPECT_TRUE(eventually([&] {
      got = typed().substr(before.size());
      return got.size() >= text.size();
    }, 60s));
    EXPECT_EQ(got, text);
  });
}

}  // namespace
}  // namespace vt::app::testing
