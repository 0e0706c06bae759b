// The real `vantrel --headless --vnc` against real VNC servers (Xvnc, x11vnc
// on Xvfb), our vt-fake-vnc and scripted hostile servers. Run inside
// scripts/netns-run: every server listens on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fake_vnc_server.h"
#include "headless/headless_vnc.h"
#include "headless/picture.h"
#include "support/peers.h"
#include "support/scripted_rfb_server.h"
#include "support/vantrel_process.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::run_vantrel;

// Splits text at each newline with getline. A final newline adds no empty last element, text
// without one still yields its last line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Matches whole lines of stdout only, never stderr. Each call splits the output again, and a line
// must equal the text exactly, with no trimming.
bool has_line(const ProcessResult& r, std::string_view line) {
  for (const auto& l : lines(r.out)) {
    if (l == line) return true;
  }
  return false;
}

// Prefix match over stdout lines. An empty prefix matches as soon as stdout holds at least one
// line.
bool has_line_starting(const ProcessResult& r, std::string_view prefix) {
  for (const auto& l : lines(r.out)) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// Builds the text appended to failed expectations. The exit code comes first, then the raw stdout
// and stderr, so whether each section ends in a newline depends on the program's output.
std::string describe(const ProcessResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// No sanitizer or crash report, whatever the outcome.
void expect_clean(const ProcessResult& r) {
  // A run that hit the runner's time limit counts as unclean, as does stderr naming a sanitizer or
  // a runtime error. The exit code is left to each test.
  EXPECT_FALSE(r.timed_out) << describe(r);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << describe(r);
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << describe(r);
}

// Always the IPv4 loopback address, where every server here listens.
std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Puts the headless test pattern on the root window of an X display. The
// pixels go in the X server's own 32-bit order (B, G, R, pad), prepared here,
// so that large screens take no per-pixel work in Python.
bool show_pattern(const rfb::test::VncPeer& peer, uint16_t width, uint16_t height) {
  // The pattern holds RGBA pixels, four bytes each, row after row.
  auto pattern = vnc_test_pattern(width, height);
  std::string raw = peer.dir + "/pattern.bgrx";
  {
    // The stream lives in its own block so the file is flushed and closed before the Python child
    // opens it.
    std::ofstream out(raw, std::ios::binary);
    for (std::size_t i = 0; i < pattern.pixels.size(); i += 4) {
      // Reorders each RGBA pixel to B, G, R, pad and drops alpha. For example, RGBA (10, 20, 30,
      // 255) is written as 30, 20, 10, 0.
      const char px[4] = {static_cast<char>(pattern.pixels[i + 2]), static_cast<char>(pattern.pixels[i + 1]),
                          static_cast<char>(pattern.pixels[i]), 0};
      out.write(px, 4);
    }
  }
  // The script loads vtx11 from the fixtures folder, fills a pixmap in bands and sets it as the
  // root background. rows_per keeps each band's request under the connection's limit, and max(1,
  // …) keeps at least one row when a single row exceeds it. For w = 1917 at the 262140 cap:
  // (262140 − 24) // 7668 = 34 rows per band. The length field counts 4-byte units, so the 24
  // header bytes are the 6.
  std::string script = R"(
import struct, sys
sys.path.insert(0, sys.argv[1])
import vtx11
c = vtx11.XConnection(sys.argv[2])
w, h = int(sys.argv[4]), int(sys.argv[5])
data = open(sys.argv[3], 'rb').read()
pix = c.create_pixmap(w, h)
gc = c.create_gc(pix)
rows_per = max(1, (min(c.max_request * 4, 262140) - 24) // (w * 4))
for top in range(0, h, rows_per):
    rows = min(rows_per, h - top)
    band = data[top * w * 4:(top + rows) * w * 4]
    c._request(struct.pack('<BBHIIHHhhBBH', 72, 2, 6 + len(band) // 4, pix, gc, w, rows, 0, top, 0, c.root_depth, 0) + band)
c.set_root_background(pix)
c.sync()
c.close()
)";
  // The arguments land in sys.argv[1..5] as fixtures folder, display, raw file, width and height.
  // Success means exit code 0 within 120 s, with no extra environment.
  return testing::run_process("python3", {"-c", script, std::string(VT_SOURCE_DIR) + "/testing/fixtures/rfb",
                                          peer.display_name(), raw, std::to_string(width), std::to_string(height)},
                              {}, 120s)
             .exit_code == 0;
}

class HeadlessVncPeer : public ::testing::Test {
 protected:
  // Skipping in SetUp skips the test body too, so tests using this fixture need all three
  // programs.
  void SetUp() override {
    for (const char* program : {"Xvnc", "python3", "xrandr"}) {
      if (!rfb::test::have_program(program)) GTEST_SKIP() << program << " is not available";
    }
  }
  // A fresh temporary folder for each test, holding the saved pictures.
  vt::testing::TempDir dir_;
};

TEST_F(HeadlessVncPeer, XvncShowsTheTestPatternExactlyAtAnySize) {
  // One X server, its screen set to each size in turn.
  auto peer = rfb::test::VncPeer::xvnc({64, 48, ""});
  ASSERT_TRUE(peer);
  // Odd sizes and a large one. The peer's width and height stay at the starting 64×48, so only the
  // first pair skips xrandr.
  for (auto [w, h] : {std::pair<uint16_t, uint16_t>{64, 48}, {333, 211}, {1917, 1079}}) {
    if (w != peer->width || h != peer->height) {
      ASSERT_TRUE(rfb::test::run({"xrandr", "-display", peer->display_name(), "--fb", std::to_string(w) + "x" +
                                                                                          std::to_string(h)}))
          << "xrandr to " << w << "x" << h;
    }
    // The pattern is drawn again after each resize, since the screen's size and contents change.
    ASSERT_TRUE(show_pattern(*peer, w, h)) << w << "x" << h;
    // The same path serves every size, each run writing over the last picture.
    auto save = dir_.path() / "xvnc.png";
    auto r = run_vantrel({"--headless", "--vnc", address(peer->port), "--seconds", "60", "--expect-frames", "1",
                          "--expect-pattern", "--save", save.string()});
    expect_clean(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(has_line_starting(r, "Connected: \"")) << describe(r);
    // PSNR inf with max 0 means every pixel was equal.
    EXPECT_TRUE(has_line(r, "Compared: PSNR inf dB, mean difference 0.00, max 0 → match")) << describe(r);
    // The program prints the size with "×", while xrandr takes an ASCII "x".
    EXPECT_TRUE(has_line(r, "Framebuffer " + std::to_string(w) + "×" + std::to_string(h) + " saved to " +
                                save.string()))
        << describe(r);
    // The saved PNG is read back and compared with a pattern generated here, so the save is
    // checked as well as the program's own comparison.
    auto saved = load_png_file(save);
    ASSERT_TRUE(saved.has_value()) << w << "x" << h << ": " << saved.error();
    EXPECT_TRUE(*saved == vnc_test_pattern(w, h)) << w << "x" << h;
  }
}

// With "--420" the run must still pass, but the comparison must no longer be exact.
TEST_F(HeadlessVncPeer, XvncAt16BitsWith420IsWithinTolerance) {
  auto peer = rfb::test::VncPeer::xvnc({200, 120, ""});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(show_pattern(*peer, 200, 120));
  auto r = run_vantrel({"--headless", "--vnc", address(peer->port), "--seconds", "60", "--expect-frames", "1",
                        "--expect-pattern", "--420", "--save", (dir_.path() / "16.png").string()});
  expect_clean(r);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has_line_starting(r, "Compared: PSNR ")) << describe(r);
  EXPECT_FALSE(has_line_starting(r, "Compared: PSNR inf")) << describe(r);  // 16 bits lose the low bits
  EXPECT_TRUE(has_line_starting(r, "summary: vnc updates=")) << describe(r);
}

TEST_F(HeadlessVncPeer, XvncWithAPassword) {
  auto peer = rfb::test::VncPeer::xvnc({64, 48, "s3cret!"});
  ASSERT_TRUE(peer);
  // No password in the base arguments; each run below supplies one differently or not at all.
  const std::vector<std::string> base{"--headless", "--vnc", address(peer->port), "--seconds", "30",
                                      "--expect-frames", "1", "--save", (dir_.path() / "p.png").string()};
  // Copies base and appends the extra arguments, so base is never changed between runs.
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto right = run_vantrel(with({"--password", "s3cret!"}));
  expect_clean(right);
  EXPECT_EQ(right.exit_code, 0) << describe(right);

  // The same password from the environment instead of the command line.
  auto from_env = run_vantrel(base, {"VANTREL_PASSWORD=s3cret!"});
  EXPECT_EQ(from_env.exit_code, 0) << describe(from_env);

  // A wrong password is refused by the server, and the run fails with exit code 1 and a
  // disconnection line.
  auto wrong = run_vantrel(with({"--password", "wrong"}));
  expect_clean(wrong);
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(has_line_starting(wrong, "FAILED: disconnected: ")) << describe(wrong);

  // Two environment entries, the bare name and one with a value in raw bytes. Each must leave the
  // program with no usable password: no updates and the hint naming --password / --user.
  for (const std::vector<std::string>& env : {std::vector<std::string>{"VANTREL_PASSWORD"},
                                              std::vector<std::string>{"VANTREL_PASSWORD=\xff\xfe"}}) {
    auto none = run_vantrel(base, env);
    expect_clean(none);
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(has_line(none, "summary: vnc updates=0 image=not compared clipboard echo=false")) << describe(none);
    EXPECT_TRUE(has_line(none, "FAILED: the server wants \"Password\" (use --password / --user); 0 updates received, "
                               "expected 1"))
        << describe(none);
  }
}

TEST_F(HeadlessVncPeer, X11vncComparedWithAPictureWithinTolerance) {
  // x11vnc runs on Xvfb, so both must be present.
  if (!rfb::test::have_program("x11vnc") || !rfb::test::have_program("Xvfb")) GTEST_SKIP() << "x11vnc missing";
  auto peer = rfb::test::VncPeer::x11vnc(96, 64, 8);
  ASSERT_TRUE(peer);
  // grab returns three bytes per pixel, so 96 × 64 pixels are 18432 bytes.
  auto rgb = peer->grab();
  ASSERT_EQ(rgb.size(), 96u * 64 * 3);
  // The reference: the screen with a small error on every second sample.
  RgbaPicture reference{{}, 96, 64};
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      uint8_t v = rgb[i + c];
      // A sample changes when pixel index plus channel is odd, a checkerboard across channels.
      // Values under 128 gain 3, the rest lose 3, so none leaves 0..255. For example, 200 becomes
      // 197 and 5 becomes 8.
      reference.pixels.push_back(((i / 3 + c) % 2) ? static_cast<uint8_t>(v < 128 ? v + 3 : v - 3) : v);
    }
    // The reference is opaque RGBA, alpha 255.
    reference.pixels.push_back(255);
  }
  auto ref_path = dir_.path() / "reference.png";
  ASSERT_TRUE(save_png_file(reference, ref_path).has_value());
  auto r = run_vantrel({"--headless", "--vnc", address(peer->port), "--seconds", "30", "--expect-frames", "1",
                        "--expect-image", ref_path.string(), "--save", (dir_.path() / "x.png").string()});
  expect_clean(r);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has_line_starting(r, "Compared: PSNR ")) << describe(r);
  // The largest difference is exactly the ±3 put in above, and the tolerance still calls it a
  // match.
  EXPECT_TRUE(r.out.find(", max 3 → match") != std::string::npos) << describe(r);

  // A missing reference is a failure of its own; the other checks still run.
  auto missing = run_vantrel({"--headless", "--vnc", address(peer->port), "--seconds", "30", "--expect-frames", "1",
                              "--expect-image", (dir_.path() / "none.png").string(), "--save",
                              (dir_.path() / "x.png").string()});
  // A missing reference fails the run with its own FAILED line naming the path and the system's
  // reason.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(has_line(missing, "FAILED: " + (dir_.path() / "none.png").string() + ": No such file or directory"))
      << describe(missing);
}

// vt-fake-vnc in this process; `vantrel` as a child.
class HeadlessVncFake : public ::testing::Test {
 protected:
  vt::testing::TempDir dir_;
  // One save path per test, inside that test's temporary folder.
  std::string save() const { return (dir_.path() / "fake.png").string(); }
};

TEST_F(HeadlessVncFake, AppleSignInPatternClipboardEchoAndInput) {
  vt::testing::FakeVncOptions o;
  // The server offers only security type 30 and checks the ard_ user name and password below. The
  // password is not ASCII.
  o.security = {30};
  o.ard_username = "anna";
  o.ard_password = "pässword";
  // An odd size, so any row or column mistake shows in the pattern comparison.
  o.width = 97;
  o.height = 61;
  o.test_pattern = true;
  o.echo_clipboard = true;
  vt::testing::FakeVncServer server(o);
  // Asks for 180 s under a 240 s runner limit. The run must end by itself once every expectation
  // is met; the check below looks at the elapsed time.
  auto r = run_vantrel({"--headless", "--vnc", address(server.port()), "--user", "anna", "--password", "pässword",
                        "--seconds", "180", "--expect-frames", "1", "--expect-pattern", "--send-input", "--clipboard",
                        "hello \"vnc\"", "--expect-echo", "--save", save()},
                       {}, 240s);
  expect_clean(r);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has_line(r, "Connected: \"vt-fake-vnc\", 97×61, RFB 3.8")) << describe(r);
  EXPECT_TRUE(has_line(r, "Sent a pointer move and the key 'a'")) << describe(r);
  // Quotes in the clipboard text are printed escaped inside the quoted value.
  EXPECT_TRUE(has_line(r, "Clipboard sent: \"hello \\\"vnc\\\"\"")) << describe(r);
  // The fake server sends the text back with "echo: " in front.
  EXPECT_TRUE(has_line(r, "Clipboard from the server: \"echo: hello \\\"vnc\\\"\"")) << describe(r);
  EXPECT_TRUE(has_line(r, "Compared: PSNR inf dB, mean difference 0.00, max 0 → match")) << describe(r);
  EXPECT_TRUE(has_line(r, "summary: vnc updates=1 image=match clipboard echo=true")) << describe(r);
  // The early end: far sooner than the 180 s asked for, even with a slow start-up.
  EXPECT_LT(r.elapsed, 120s);

  // Exactly one pointer move and one key press and release, after the first
  // update was asked for and answered.
  auto log = server.log();
  // Counts each kind of expected input event in the server's log.
  int pointers = 0, downs = 0, ups = 0;
  // -1 means not seen yet.
  std::ptrdiff_t first_request = -1, first_input = -1;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].starts_with("update-request") && first_request < 0) first_request = static_cast<std::ptrdiff_t>(i);
    bool input = true;
    // The three expected input lines are counted. Any other line starting with "pointer" or "key"
    // is unexpected input and fails.
    if (log[i] == "pointer buttons=0 x=10 y=10") {
      ++pointers;
    } else if (log[i] == "key down=1 keysym=0x61") {
      ++downs;
    } else if (log[i] == "key down=0 keysym=0x61") {
      ++ups;
    } else {
      input = log[i].starts_with("pointer") || log[i].starts_with("key");
      EXPECT_FALSE(input) << log[i];
    }
    if (input && first_input < 0) first_input = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_EQ(pointers, 1);
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_GE(first_request, 0);
  // Only the order is checked: the first input line comes after the first update request in the
  // log.
  EXPECT_GT(first_input, first_request);
}

// Without "--save" the picture goes to "vantrel-vnc.png" in TMPDIR, never
// through a link planted there and never into another user's file; an
// endless "--seconds" still ends early.
TEST_F(HeadlessVncFake, TheDefaultPictureInASharedTemporaryFolder) {
  vt::testing::FakeVncOptions o;
  o.test_pattern = true;
  vt::testing::FakeVncServer server(o);
  // 18446744073709551615 is the largest 64-bit unsigned value. The run must still end as soon as
  // its one frame is compared.
  const std::vector<std::string> args{"--headless", "--vnc", address(server.port()), "--seconds",
                                      "18446744073709551615", "--expect-frames", "1", "--expect-pattern"};
  // TMPDIR points at this test's folder, where the default picture goes.
  const std::string tmpdir = "TMPDIR=" + dir_.path().string();
  auto target = dir_.path() / "vantrel-vnc.png";

  auto plain = run_vantrel(args, {tmpdir});
  expect_clean(plain);
  EXPECT_EQ(plain.exit_code, 0) << describe(plain);
  // 64×48 is the fake server's size when no width or height is set.
  EXPECT_TRUE(has_line(plain, "Framebuffer 64×48 saved to " + target.string())) << describe(plain);
  EXPECT_EQ(*load_png_file(target), vnc_test_pattern(64, 48));

  // Removes the first run's picture so a link can take its name.
  std::filesystem::remove(target);
  // The link's target holds "keep", four bytes. An unchanged size later shows nothing was written
  // through the link.
  auto victim = dir_.path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, target);
  auto linked = run_vantrel(args, {tmpdir});
  expect_clean(linked);
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_TRUE(has_line(linked, "FAILED: can't save: " + target.string() + ": is a symbolic link: not written"))
      << describe(linked);
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);

  // Only root can hand a file to another user id, so the rest runs only as root.
  if (::geteuid() == 0) {
    std::filesystem::remove(target);
    // Six bytes, "theirs". The size must stay 6, so the file is neither truncated nor written.
    std::ofstream(target) << "theirs";
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    auto owned = run_vantrel(args, {tmpdir});
    EXPECT_EQ(owned.exit_code, 1);
    EXPECT_TRUE(has_line(owned, "FAILED: can't save: " + target.string() + ": belongs to another user: not written"))
        << describe(owned);
    EXPECT_EQ(std::filesystem::file_size(target), 6u);
  }
}

TEST_F(HeadlessVncFake, AppleSignInWithoutAUserName) {
  vt::testing::FakeVncOptions o;
  o.security = {30};
  o.ard_username = "anna";
  o.ard_password = "pw";
  vt::testing::FakeVncServer server(o);
  // Neither --user nor --password is given. The run must name the UsernameAndPassword sign-in
  // instead of attempting it.
  auto r = run_vantrel({"--headless", "--vnc", address(server.port()), "--seconds", "20", "--save", save()},
                       {"VANTREL_USER", "VANTREL_PASSWORD"});
  expect_clean(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has_line(r, "FAILED: the server wants \"UsernameAndPassword\" (use --password / --user)")) << describe(r);
}

TEST_F(HeadlessVncFake, TheBell) {
  vt::testing::FakeVncOptions o;
  vt::testing::FakeVncServer server(o);
  // The child runs on another thread so this thread can drive the server meanwhile. If an
  // assertion returns early, the future's destructor still waits for the run to finish.
  auto run = std::async(std::launch::async, [&] {
    return run_vantrel({"--headless", "--vnc", address(server.port()), "--seconds", "30", "--save", save()});
  });
  // wait_for gives the matching log line, or an empty string if none came within 60 s. The bell is
  // sent only once the client is asking for updates.
  ASSERT_NE(server.wait_for("update-request", 60s), "");
  server.bell();
  // The bell reaches the program; then the server goes away and the run ends.
  std::this_thread::sleep_for(500ms);
  // The closed connection ends the run early, with exit code 1 and a disconnection line.
  server.disconnect();
  auto r = run.get();
  expect_clean(r);
  EXPECT_TRUE(has_line(r, "Bell")) << describe(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has_line_starting(r, "FAILED: disconnected: ")) << describe(r);
}

TEST_F(HeadlessVncFake, AServerThatNeverFinishesTheHandshake) {
  vt::testing::FakeVncOptions o;
  // A silent server accepts the connection but never sends its half of the handshake.
  o.silent = true;
  vt::testing::FakeVncServer server(o);
  auto run = std::async(std::launch::async, [&] {
    return run_vantrel({"--headless", "--vnc", address(server.port()), "--seconds", "2", "--save", save()});
  });
  // Measured from the connection, so the program's start-up on a busy machine does not count.
  ASSERT_NE(server.wait_for("connected", 60s), "");
  // Taken once the server has logged the connection, so the child's start-up time is not counted.
  const auto connected = std::chrono::steady_clock::now();
  auto r = run.get();
  const auto after_connecting = std::chrono::steady_clock::now() - connected;
  expect_clean(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has_line(r, "summary: vnc updates=0 image=not compared clipboard echo=false")) << describe(r);
  EXPECT_TRUE(has_line(r, "FAILED: not connected in time")) << describe(r);
  // Its own 2 s end the run, well before the 15 s handshake time-out would.
  EXPECT_LT(after_connecting, 13s);
}

// Every VNC-server row of the hostile-input list, served after (or in place
// of) a normal handshake; each run ends with a failure line, no crash and no
// sanitizer report, in its time, with bounded memory.
// A frame is an update that changed pixels. Real servers (TigerVNC, x11vnc)
// answer first with an update of only a cursor and the screen layout; a
// probe that took that for the picture saved the framebuffer's black.
TEST(HeadlessVncScripted, AnUpdateWithoutPixelsIsNoFrame) {
  using namespace testing;
  // A small screen, so the raw update below is 40 × 30 × 4 = 4800 bytes.
  constexpr uint16_t kW = 40, kH = 30;
  Script s = handshake_none();
  // handshake_none, then ServerInit for the screen size.
  s.push_back(send(server_init(kW, kH)));
  {
    // One update holding two rectangles, neither with framebuffer pixels.
    auto out = update_header(2);
    rect_header(out, 0, 0, 2, 2, -239);  // a 2 x 2 cursor: pixels, then a mask row of one byte each
    // 2 × 2 × 4 = 16 cursor pixel bytes.
    out.insert(out.end(), 2 * 2 * 4, 0x80);
    // The cursor mask: one byte for each of its two rows.
    out.insert(out.end(), {0xC0, 0xC0});
    rect_header(out, 0, 0, kW, kH, -308);  // ExtendedDesktopSize: the same size, one screen
    out.insert(out.end(), {1, 0, 0, 0});
    put32(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, kW);
    put16(out, kH);
    put32(out, 0);
    s.push_back(send(std::move(out)));
  }
  s.push_back(pause(1000ms));  // the pixels come a second later
  {
    // The real frame: one full-screen rectangle of encoding 0.
    auto out = update_header(1);
    rect_header(out, 0, 0, kW, kH, 0);
    const RgbaPicture pattern = vnc_test_pattern(kW, kH);
    for (std::size_t i = 0; i < pattern.pixels.size(); i += 4) {
      // The same RGBA to B, G, R, pad reordering as show_pattern.
      out.insert(out.end(), {pattern.pixels[i + 2], pattern.pixels[i + 1], pattern.pixels[i], 0});
    }
    s.push_back(send(std::move(out)));
  }
  // The connection stays open long enough for the client to take and compare the frame.
  s.push_back(pause(3000ms));
  ScriptedRfbServer server(std::move(s));
  vt::testing::TempDir dir;
  auto r = run_vantrel({"--headless", "--vnc", address(server.port()), "--seconds", "30", "--expect-frames", "1",
                        "--expect-pattern", "--save", (dir.path() / "late.png").string()});
  expect_clean(r);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has_line(r, "Compared: PSNR inf dB, mean difference 0.00, max 0 → match")) << describe(r);
  // updates=1: the cursor-and-layout update was not counted as a frame.
  EXPECT_TRUE(has_line(r, "summary: vnc updates=1 image=match clipboard echo=false")) << describe(r);
}

TEST(HeadlessVncHostile, EveryHostileServerEndsCleanlyWithAFailure) {
  using namespace testing;
  // Every case here gets a normal handshake, ServerInit for 32×32 and a 300 ms pause. Then the
  // hostile bytes are sent and the connection is held for keep_open.
  auto normal = [](std::vector<uint8_t> hostile, std::chrono::milliseconds keep_open = 500ms) {
    Script s = handshake_none();
    s.push_back(send(server_init(32, 32)));
    s.push_back(pause(300ms));
    s.push_back(send(std::move(hostile)));
    s.push_back(pause(keep_open));
    return s;
  };
  // Wraps one rectangle with its encoding and body in an update of one rectangle.
  auto update = [](uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding, std::vector<uint8_t> body) {
    auto out = update_header(1);
    rect_header(out, x, y, w, h, encoding);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Puts a 4-byte length from put32 before the data.
  auto with_length = [](std::vector<uint8_t> data) {
    std::vector<uint8_t> out;
    put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // One 4-byte pixel for the bodies below.
  std::vector<uint8_t> pixel{1, 2, 3, 0};
  // The 12-byte version banner, used by the cases that write their own handshake.
  std::string banner = "RFB 003.008\n";

  struct Case {
    const char* what;
    Script script;
    std::vector<std::string> extra_args;
    const char* failure;  // the start of the FAILED line
  };
  std::vector<Case> cases;
  // Faults the client must notice itself; the other rows are safe to clip or
  // skip, and end when the server goes.
  static constexpr const char* kProtocol = "FAILED: disconnected: Protocol error: ";
  {
    Script s = handshake_none();
    // 65535 × 65535 × 4 bytes is 17,179,344,900, just under 16 GiB, the figure in the memory check
    // at the end.
    s.push_back(send(server_init(65535, 65535)));
    s.push_back(pause(500ms));
    cases.push_back({"ServerInit of 65535 x 65535", s, {}, kProtocol});
  }
  {
    Script s = handshake_none();
    // A one-character name with a name length of 0xFFFFFFFF.
    s.push_back(send(server_init(32, 32, "x", 0xFFFFFFFF)));
    s.push_back(pause(500ms));
    cases.push_back({"name length 0xFFFFFFFF", s, {}, kProtocol});
  }
  {
    std::vector<uint8_t> fail{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 'n', 'o'};
    // A handshake written by hand: banner, read the client's 12-byte version, then the bytes
    // below. It ends in a failure whose reason length is 0xFFFFFFFF with only two reason bytes
    // behind it.
    Script s{send({banner.begin(), banner.end()}), read(12), send({1, 1}), read(1), send(fail), pause(500ms)};
    cases.push_back({"failure reason length 0xFFFFFFFF", s, {}, kProtocol});
  }
  {
    std::vector<uint8_t> cut{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    cut.resize(cut.size() + 1000, 'x');
    // Only 1000 of the announced bytes follow. The run ends when the server goes, so only the
    // disconnection is required.
    cases.push_back({"cut text length 0xFFFFFFFF", normal(cut), {}, "FAILED: disconnected: "});
  }
  {
    std::vector<uint8_t> rre{0, 0, 0, 0};
    rre.insert(rre.end(), pixel.begin(), pixel.end());
    // At 30,30 a 10×10 rectangle reaches 40, past the 32×32 framebuffer.
    cases.push_back({"RRE rectangle outside the framebuffer", normal(update(30, 30, 10, 10, 2, rre)), {},
                     kProtocol});
    std::vector<uint8_t> sub{0, 0, 0, 1};
    sub.insert(sub.end(), pixel.begin(), pixel.end());
    sub.insert(sub.end(), pixel.begin(), pixel.end());
    for (uint16_t v : {6, 6, 5, 5}) put16(sub, v);
    // Whatever order the four 16-bit fields take, 6 + 5 = 11 exceeds the 8×8 rectangle.
    cases.push_back({"RRE subrectangle outside its rectangle", normal(update(0, 0, 8, 8, 2, sub)), {},
                     kProtocol});
    std::vector<uint8_t> wrap;
    put32(wrap, 0x15555556);  // x 12 bytes wraps a 32-bit multiply to 8
    wrap.insert(wrap.end(), pixel.begin(), pixel.end());
    // Exactly the 8 bytes that the wrapped product would call for follow.
    wrap.resize(wrap.size() + 8, 0);
    cases.push_back({"RRE subrectangle count that wraps", normal(update(0, 0, 8, 8, 2, wrap)), {},
                     kProtocol});
  }
  {
    std::vector<uint8_t> tile{0x0E};
    tile.insert(tile.end(), pixel.begin(), pixel.end());
    tile.insert(tile.end(), pixel.begin(), pixel.end());
    tile.insert(tile.end(), {1, 0xFF, 0xFF});
    // A tile whose subrectangle lies outside it. This row needs only a disconnection line.
    cases.push_back({"Hextile subrectangle outside its tile", normal(update(0, 0, 8, 8, 5, tile)), {},
                     "FAILED: disconnected: "});
  }
  {
    std::vector<uint8_t> src;
    put16(src, 1000);
    put16(src, 1000);
    // A copy source at 1000,1000 in a 32×32 framebuffer.
    cases.push_back({"CopyRect source outside the framebuffer", normal(update(0, 0, 8, 8, 1, src)), {},
                     "FAILED: disconnected: "});
  }
  cases.push_back({"zlib data inflating past its rectangle",
                   normal(update(0, 0, 2, 2, 6, with_length(deflate_bytes(std::vector<uint8_t>(100000, 7))))), {},
                   kProtocol});
  cases.push_back({"zlib stream failing mid-rectangle",
                   normal(update(0, 0, 8, 8, 6, with_length({0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4}))), {},
                   kProtocol});
  {
    std::vector<uint8_t> tile{100};  // a packed palette of 100 entries
    // 100 × 3 + 64 = 364 bytes of filler after the palette size.
    for (int i = 0; i < 100 * 3 + 64; ++i) tile.push_back(static_cast<uint8_t>(i));
    cases.push_back({"ZRLE palette size 100", normal(update(0, 0, 8, 8, 16, with_length(deflate_bytes(tile)))), {},
                     kProtocol});
    std::vector<uint8_t> run{128, 1, 2, 3};  // plain RLE: one pixel, an endless run
    run.resize(run.size() + 5000, 0xFF);
    cases.push_back({"ZRLE run longer than the tile", normal(update(0, 0, 8, 8, 16, with_length(deflate_bytes(run)))),
                     {}, kProtocol});
  }
  // A cursor with the largest size and an empty body.
  cases.push_back({"cursor of 65535 x 65535", normal(update(0, 0, 65535, 65535, -239, {})), {},
                   kProtocol});
  {
    auto resize_then_old = update(0, 0, 16, 16, -223, {});
    // 32 × 32 × 4 = 4096 bytes sized for the old framebuffer, sent right after the change to
    // 16×16.
    auto raw = update(0, 0, 32, 32, 0, std::vector<uint8_t>(32 * 32 * 4, 9));
    resize_then_old.insert(resize_then_old.end(), raw.begin(), raw.end());
    cases.push_back({"size change with an update of the old size in flight", normal(resize_then_old), {},
                     kProtocol});
  }
  {
    std::vector<uint8_t> fence{248, 0, 0, 0, 0x80, 0, 0, 0, 0};
    // This row needs only a disconnection line.
    cases.push_back({"fence with an empty payload", normal(fence), {}, "FAILED: disconnected: "});
  }
  for (uint16_t key_length : {uint16_t{128}, uint16_t{0}, uint16_t{2000}}) {
    std::vector<uint8_t> dh;
    put16(dh, 2);
    put16(dh, key_length);
    // At most 1024 units are written: 128 gives 256 zero bytes, 0 gives none and 2000 is capped at
    // 2048.
    dh.resize(dh.size() + 2 * std::size_t{std::min<uint16_t>(key_length, 1024)}, 0);  // modulus 0, key 0
    Script s{send({banner.begin(), banner.end()}), read(12), send({1, 30}), read(1), send(dh), pause(800ms)};
    // A user name and password are given so the client goes on into that sign-in and meets the bad
    // values.
    cases.push_back({"Apple Diffie-Hellman with modulus 0 or a key length out of range", s,
                     {"--user", "u", "--password", "p"}, kProtocol});
  }
  {
    // A flood of messages, then a peer that neither reads nor closes.
    std::vector<uint8_t> bells(100000, 2);
    // 100000 bytes held open for 8 s, past the run's 4 s. Since no frame arrives, the failure is
    // the missing update.
    cases.push_back({"message flood from a half-open peer", normal(bells, 8s), {"--expect-frames", "1"},
                     "FAILED: 0 updates received, expected 1"});
  }

  vt::testing::TempDir dir;
  for (auto& c : cases) {
    ScriptedRfbServer server(c.script);
    // Each case gets 4 s. The shared save path is never expected to be written.
    std::vector<std::string> args{"--headless", "--vnc", address(server.port()), "--seconds", "4",
                                  "--save", (dir.path() / "hostile.png").string()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    // The 60 s runner limit lies far above the 13 s bound checked below.
    auto r = run_vantrel(args, {}, 60s);
    // The end time is taken right after the run, before any checks.
    const auto ended = std::chrono::steady_clock::now();
    expect_clean(r);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << describe(r);
    EXPECT_TRUE(has_line_starting(r, c.failure)) << c.what << "\n" << describe(r);
    // In its time: from the connection (the program's start-up on a busy machine
    // aside) it ends by its own 4 s at the latest, well before the 15 s handshake
    // time-out or a blocked write would end it.
    auto accepted = server.accepted_at();
    // The server must have accepted the connection, or the timing below has no start.
    ASSERT_TRUE(accepted) << c.what;
    EXPECT_LT(ended - *accepted, 13s) << c.what;
    // max_rss_kib is in KiB, so the bound is 1 GiB.
    EXPECT_LT(r.max_rss_kib, 1024 * 1024) << c.what;  // far below the 16 GiB that ServerInit asked for
  }
}

// The messages we send carry zeroed padding.
TEST(HeadlessVncHostile, OurMessagesHaveZeroedPadding) {
  using namespace testing;
  Script s = handshake_none();
  s.push_back(send(server_init(32, 32)));
  auto upd = update_header(1);
  rect_header(upd, 0, 0, 32, 32, 0);
  // A full raw update of 32 × 32 × 4 bytes, each set to 5.
  upd.resize(upd.size() + 32 * 32 * 4, 5);
  s.push_back(pause(300ms));
  s.push_back(send(upd));
  s.push_back(pause(2500ms));
  ScriptedRfbServer server(s);
  vt::testing::TempDir dir;
  // --send-input and --clipboard make the client send more message types beyond the handshake.
  auto r = run_vantrel({"--headless", "--vnc", address(server.port()), "--seconds", "2", "--send-input",
                        "--clipboard", "x", "--save", (dir.path() / "p.png").string()});
  expect_clean(r);
  auto in = server.received();
  // Skip the handshake: version (12), security type (1), ClientInit (1).
  std::size_t i = 14;
  int checked = 0;
  while (i < in.size()) {
    uint8_t type = in[i];
    std::size_t length = 0;
    std::vector<std::size_t> padding;
    switch (type) {
      // Length rules per type. Fixed sizes, or a count read big-endian from the header: type 2 is
      // 4 + 4 × count from bytes 2–3 (count 3 gives 16). Type 6 adds bytes 6–7, and type 248 adds
      // byte 8. With too few bytes for the header, the minimum length is used and the check below
      // stops the scan.
      case 0: length = 20; padding = {1, 2, 3, 17, 18, 19}; break;
      case 2: length = i + 4 <= in.size() ? 4 + 4 * (std::size_t{in[i + 2]} << 8 | in[i + 3]) : 4; padding = {1}; break;
      case 3: length = 10; break;
      case 4: length = 8; padding = {2, 3}; break;
      case 5: length = 6; break;
      case 6: length = i + 8 <= in.size() ? 8 + (std::size_t{in[i + 6]} << 8 | in[i + 7]) : 8; padding = {1, 2, 3}; break;
      case 150: length = 10; break;
      case 248: length = i + 9 <= in.size() ? 9 + in[i + 8] : 9; padding = {1, 2, 3}; break;
      // An unknown type leaves the rest of the stream unframed, so the scan ends with a failure.
      default: ADD_FAILURE() << "unknown message " << int(type); return;
    }
    // A message cut short at the end of the stream ends the scan without failing.
    if (i + length > in.size()) break;
    for (std::size_t p : padding) EXPECT_EQ(in[i + p], 0) << "message " << int(type) << " byte " << p;
    ++checked;
    i += length;
  }
  // At least four whole messages must have been checked after the handshake.
  EXPECT_GE(checked, 4);
}

}  // namespace
}  // namespace vt::app
