// The headless host test as a user runs it: the real `vantrel` program
// against the real Selka test host program, both started here (inside the
// test's network namespace), judged by the console lines and the exit code.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "headless/headless_host.h"
#include "headless/picture.h"
#include "selka_host_process.h"
#include "support/vantrel_process.h"
#include "vt/stream_fixtures/picture.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

using client::testing::key_arg;
using client::testing::SelkaHostProcess;
using client::testing::test_key;
using testing::run_vantrel;
using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The mode runs for as long as it is told, however soon its checks are met: a
// run that must see pictures, echoes and files gets enough time for an ASan
// build on a loaded machine (starting, decoding in software) to see them all.
constexpr const char* kLongEnough = "30";

// The host's test card as the PNG a user would keep as the reference.
std::filesystem::path write_still_png(const std::filesystem::path& dir, bool inverted = false) {
  auto rgb = fixtures::test_card_rgb(kWidth, kHeight);
  RgbaPicture picture{{}, kWidth, kHeight};
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    for (int c = 0; c < 3; ++c) picture.pixels.push_back(inverted ? uint8_t(255 - rgb[i + c]) : rgb[i + c]);
    picture.pixels.push_back(255);
  }
  auto path = dir / (inverted ? "inverted.png" : "still.png");
  EXPECT_TRUE(save_png_file(picture, path));
  return path;
}

// A fresh identity is a new device to the host every run, so the host pairs
// unless `paired` (a host that remembers this PC).
std::vector<std::string> host_args(std::vector<std::string> extra, uint8_t key_seed = 7, bool paired = false) {
  std::vector<std::string> args{"--bind", "127.0.0.1", "--key", key_arg(test_key(key_seed)), "--video", "still",
                                "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight)};
  if (!paired) args.push_back("--unpaired");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

bool has_line(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

std::string last_line(const std::string& out) {
  auto end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(HeadlessHost, EveryFunctionPassesAgainstTheTestHost) {
  vt::testing::TempDir dir;
  auto still = write_still_png(dir.path());
  auto outgoing = dir.path() / "report.txt";
  std::ofstream(outgoing) << std::string(20000, 'r');
  auto host_file = dir.path() / "from-host.bin";
  std::ofstream(host_file) << std::string(5000, 'h');
  auto files = dir.path() / "received";
  std::filesystem::create_directory(files);

  SelkaHostProcess host(host_args({"--tone", "--send-file", host_file.string()}));
  ASSERT_TRUE(host.running());
  auto saved = dir.path() / "frame.png";
  auto r = run_vantrel({"--headless", "--connect", host.endpoint(), "--seconds", kLongEnough, "--420", "--expect-frames", "3",
                        "--save", saved.string(), "--expect-image", still.string(), "--clipboard", "hello",
                        "--clipboard-image", still.string(), "--expect-echo", "--send-file", outgoing.string(), "--expect-file-sent", "--files",
                        files.string(), "--expect-file-received", "--audio", "--expect-audio"});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Decoders: "));
  EXPECT_NE(r.out.find("(4:4:4 not asked)\n"), std::string::npos);
  // Only what this build can try (no D3D11VA outside Windows), and no noise
  // from FFmpeg about the devices this machine lacks.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')).find("D3D11VA"), std::string::npos);
  EXPECT_NE(r.out.find(" \u2192 software (4:4:4 not asked)\n"), std::string::npos);
  EXPECT_EQ(r.err.find("libcuda"), std::string::npos);
  EXPECT_EQ(r.err.find("AVHWDeviceContext"), std::string::npos);
  EXPECT_TRUE(has_line(r.out, "Host reached at " + host.endpoint()));
  EXPECT_NE(r.out.find("\nPairing code: "), std::string::npos);
  EXPECT_TRUE(has_line(r.out, "Pairing allowed"));
  EXPECT_NE(r.out.find("\nStream: 320\u00d7240 HEVC 4:2:0, "), std::string::npos);
  EXPECT_TRUE(has_line(r.out, "Clipboard sent: \"hello\""));
  EXPECT_TRUE(has_line(r.out, "Clipboard from the host: \"echo: hello\""));
  EXPECT_TRUE(has_line(r.out, fmt::format("Clipboard image sent: {} bytes", std::filesystem::file_size(still))));
  EXPECT_TRUE(has_line(r.out, "Sending " + outgoing.string()));
  EXPECT_TRUE(has_line(r.out, "File sent: report.txt"));
  EXPECT_TRUE(has_line(r.out, "File received: from-host.bin \u2192 " + (files / "from-host.bin").string()));
  EXPECT_NE(r.out.find("\nCompared with " + still.string() + " (320\u00d7240): PSNR "), std::string::npos);
  EXPECT_NE(r.out.find("\u2192 within tolerance\n"), std::string::npos);
  EXPECT_NE(r.out.find(" saved to " + saved.string() + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("functions: clipboard echo=true file sent=true files received=1 audio packets="),
            std::string::npos);
  EXPECT_NE(r.out.find("\nsummary: received="), std::string::npos);
  EXPECT_NE(r.out.find(" config=320x240 image=match\n"), std::string::npos);
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos);
  // The host got what the mode sent.
  EXPECT_TRUE(host.wait_for_line("clipboard ", 60s).has_value());
  // The picture and the file both arrived whole.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (host.lines_with("file ").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    host.wait_for_line("file ", 200ms);
  }
  auto arrived = host.lines_with("file ");
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_TRUE(arrived[0].ends_with(fmt::format(" {}", std::filesystem::file_size(still))));
  EXPECT_TRUE(arrived[1].ends_with(" report.txt 20000"));
  EXPECT_TRUE(std::filesystem::exists(saved));
}

// A host that offers a hostile file name and echoes hostile clipboard text. A
// name of 560 bytes once failed the final move ("name too long") and the file
// that had arrived was dropped as IncompleteFile; controls in names and texts
// once reached the user's terminal raw.
TEST(HeadlessHost, HostileNamesAndTextsArriveSafely) {
  vt::testing::TempDir dir;
  auto host_file = dir.path() / "payload.bin";
  const std::string payload(100 * 1024, 'p');
  std::ofstream(host_file) << payload;
  auto files = dir.path() / "received";
  std::string offered = "a\nb\x1B[31mc\xE2\x80\xAE";
  for (int i = 0; i < 140; ++i) offered += "\xF0\x9F\x98\x80";
  offered += ".txt";
  const std::string clip = "x\xC2\x9B" "2Jy\xE2\x80\xAE";

  SelkaHostProcess host(host_args({"--send-file", host_file.string(), "--send-file-as", offered}));
  ASSERT_TRUE(host.running());
  auto r = run_vantrel({"--headless", "--connect", host.endpoint(), "--seconds", kLongEnough, "--420", "--clipboard", clip,
                        "--expect-echo", "--files", files.string(), "--expect-file-received"});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exit_code, 0);
  // Nothing of the host's steers the terminal: no ESC, no C1 control, no bidirectional override.
  for (const std::string& raw : {std::string("\x1B"), std::string("\xC2\x9B"), std::string("\xE2\x80\xAE")}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos);
    EXPECT_EQ(r.err.find(raw), std::string::npos);
  }
  EXPECT_TRUE(has_line(r.out, "Clipboard from the host: \"echo: x\\u{9b}2Jy\\u{202e}\""));

  // The file arrived whole, under a safe name within the file system's limit.
  std::vector<std::filesystem::path> stored;
  for (const auto& e : std::filesystem::directory_iterator(files)) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  const std::string name = stored[0].filename().string();
  EXPECT_TRUE(name.starts_with("a-b-[31mc-\xF0\x9F\x98\x80")) << name;
  EXPECT_TRUE(name.ends_with("\xF0\x9F\x98\x80.txt")) << name;
  EXPECT_LE(name.size(), 255u);
  std::ifstream in(stored[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);
  EXPECT_TRUE(has_line(r.out, "File received: " + name + " \u2192 " + stored[0].string()));
}

TEST(HeadlessHost, EveryUnmetCheckIsOneFailureInOrder) {
  vt::testing::TempDir dir;
  auto wrong = write_still_png(dir.path(), /*inverted=*/true);
  SelkaHostProcess host(host_args({"--no-clipboard-echo"}));
  ASSERT_TRUE(host.running());
  auto r = run_vantrel({"--headless", "--connect", host.endpoint(), "--seconds", kLongEnough, "--save",
                        (dir.path() / "f.png").string(), "--expect-image", wrong.string(), "--expect-frames",
                        "100000", "--clipboard", "hi", "--expect-echo", "--files", dir.path().string(),
                        "--expect-file-received", "--audio", "--expect-audio"});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\u2192 OUT OF TOLERANCE\n"), std::string::npos);
  EXPECT_NE(r.out.find(" image=differs\n"), std::string::npos);
  auto failed = last_line(r.out);
  EXPECT_TRUE(failed.starts_with("FAILED: the picture differs from " + wrong.string() + "; ")) << failed;
  EXPECT_NE(failed.find(" frames decoded ("), std::string::npos);
  EXPECT_TRUE(failed.ends_with("expected 100000; the clipboard didn't come back as \"echo: \u2026\"; "
                               "no file arrived from the host; no sound arrived"))
      << failed;
}

// 4:4:4 is asked for only where a decoder is known to handle it fast (never
// with "--420"); this machine decodes in software, so it is never asked here.
// A host that streams 4:4:4 anyway is decoded and saved as such (over IPv6).
TEST(HeadlessHost, FourFourFourStreamsDecodeAndTheProbeDecidesWhatIsAsked) {
  vt::testing::TempDir dir;
  for (bool four20 : {false, true}) {
    SelkaHostProcess host(host_args({"--444", "--bind", "::1"}));
    ASSERT_TRUE(host.running());
    std::vector<std::string> args{"--headless", "--connect", host.endpoint(), "--seconds", kLongEnough, "--decoder",
                                  "software", "--expect-frames", "1", "--save",
                                  (dir.path() / "444.png").string()};
    if (four20) args.push_back("--420");
    auto r = run_vantrel(args);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("Decoders: software (4:4:4 not asked)\n"));
    EXPECT_TRUE(has_line(r.out, "Host reached at " + host.endpoint()));
    EXPECT_NE(r.out.find("HEVC 4:4:4, "), std::string::npos);
    EXPECT_NE(r.out.find(", 4:4:4, decoded by software) saved to "), std::string::npos);
  }
}

// With "--store" the first run pairs and remembers the host; the second
// connects to the pinned key without a code; a host with another key at the
// same address is reported as such.
TEST(HeadlessHost, StoreRemembersTheHostAcrossRuns) {
  vt::testing::TempDir dir;
  auto store = dir.path() / "store";
  auto key_dir = dir.path() / "keys";
  std::vector<std::string> env{"XDG_STATE_HOME=" + key_dir.string()};
  uint16_t port = 0;
  {
    SelkaHostProcess host(host_args({}));
    ASSERT_TRUE(host.running());
    port = host.port();
    auto first = run_vantrel({"--headless", "--connect", host.endpoint(), "--seconds", kLongEnough, "--store", store.string(),
                              "--expect-frames", "1"},
                             env);
    SCOPED_TRACE(first.out + first.err);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_NE(first.out.find("\nPairing code: "), std::string::npos);
    EXPECT_TRUE(has_line(first.out, "Host reached at " + host.endpoint()));
    EXPECT_TRUE(std::filesystem::exists(store / "store.dpapi"));
  }
  {
    // The same host, which now knows this PC, at the same address.
    SelkaHostProcess host(host_args({"--port", std::to_string(port)}, 7, /*paired=*/true));
    ASSERT_TRUE(host.running());
    auto second = run_vantrel({"--headless", "--connect", host.endpoint(), "--seconds", kLongEnough, "--store",
                               store.string(), "--expect-frames", "1"},
                              env);
    SCOPED_TRACE(second.out + second.err);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_TRUE(has_line(second.out, "Host reached at " + host.endpoint()));
    EXPECT_EQ(second.out.find("(another key)"), std::string::npos);
    EXPECT_EQ(second.out.find("Pairing code"), std::string::npos) << "the paired host asked again";
  }
  SelkaHostProcess impostor(host_args({"--port", std::to_string(port)}, /*key_seed=*/99));
  ASSERT_TRUE(impostor.running());
  auto third = run_vantrel({"--headless", "--connect", impostor.endpoint(), "--seconds", kLongEnough, "--store",
                            store.string()},
                           env);
  SCOPED_TRACE(third.out + third.err);
  EXPECT_TRUE(has_line(third.out, "Host reached at " + impostor.endpoint() + " (another key)"));
}

TEST(HeadlessHost, EndsWithoutAHostAsTheCheckDemands) {
  struct Case {
    const char* name;
    std::vector<std::string> host;  // empty: no host at all
    std::vector<std::string> args;
    int exit_code;
    std::string expected_last;
  };
  std::vector<Case> cases{
      {"zero seconds", {"--video", "none"}, {"--seconds", "0"}, 0, "summary: received=0 decoded=0 config=\u2014 image=not compared"},
      {"refused", {"--refuse", "1"}, {"--seconds", kLongEnough}, 1, "FAILED: the session closed early ("},
      {"frames not met", {"--video", "none"}, {"--seconds", kLongEnough, "--expect-frames", "1"}, 1,
       "FAILED: 0 frames decoded (0 received), expected 1"},
      {"nobody there", {}, {"--seconds", "2"}, 1, "FAILED: not connected in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SelkaHostProcess> host;
    std::string endpoint = "127.0.0.1:9";  // the discard port: nothing answers there
    if (!c.host.empty()) {
      host = std::make_unique<SelkaHostProcess>(host_args(c.host));
      ASSERT_TRUE(host->running());
      endpoint = host->endpoint();
    }
    std::vector<std::string> args{"--headless", "--connect", endpoint};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_vantrel(args);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(last_line(r.out).starts_with(c.expected_last)) << last_line(r.out);
  }
}

TEST(HeadlessHost, AnUnreadableClipboardPictureStopsTheStart) {
  auto r = run_vantrel({"--headless", "--connect", "127.0.0.1:9", "--clipboard-image", "/nonexistent/x.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(last_line(r.out).starts_with("FAILED: /nonexistent/x.png: ")) << r.out;
}

}  // namespace
}  // namespace vt::app
