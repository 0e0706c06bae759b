// Clipboard sync end to end: this PC's clipboard is an X server of the test's
// own (xclip copies and reads there), the session windows' sync runs over the
// App's one X11 clipboard, and the remote side is the Selka test host (which
// answers text with "echo: <text>" and sends a clipboard picture) or Xvnc
// (whose own display is read and written with xclip).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "selka_host_process.h"
#include "session/session_clipboard.h"
#include "support/app_frames.h"
#include "support/peers.h"
#include "views/vnc_view.h"
#include "vt/platform/x11_clipboard.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;
using std::chrono::seconds;
using testing::AppFrames;
namespace peers = rfb::test;

std::vector<uint8_t> noise_png(uint64_t w, uint64_t h, uint32_t seed) {
  png::RgbaPicture p{std::vector<uint8_t>(w * h * 4), w, h};
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(rng());
  return platform::rgba_to_png(p).value_or(std::vector<uint8_t>{});
}

std::string write_file(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// This PC's desktop: an X server with xclip as the other programs, and the
// App's clipboard on it.
struct LocalDesktop {
  std::unique_ptr<peers::VncPeer> x = peers::VncPeer::xvnc({});
  platform::X11Clipboard* ours = nullptr;  // owned by `clipboard`
  std::shared_ptr<platform::ClipboardBackend> clipboard;
  peers::Process png_owner;

  LocalDesktop() {
    if (!x) return;
    auto opened = platform::X11Clipboard::open({.display = x->display_name()});
    if (!opened) return;
    ours = opened->get();
    clipboard = std::shared_ptr<platform::ClipboardBackend>(std::move(*opened));
  }
  bool ready() const { return clipboard != nullptr; }
  void copy_text(const std::string& text) { x->set_clipboard(text); }
  void copy_png(const std::string& path) {
    png_owner = peers::Process::start(
        {"xclip", "-display", x->display_name(), "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path},
        x->dir + "/xclip-png.log");
  }
  std::optional<std::string> text() const { return x->clipboard(); }
  std::optional<std::string> png() const {
    return peers::run({"xclip", "-display", x->display_name(), "-o", "-selection", "clipboard", "-t", "image/png"});
  }
};

// What follows "<prefix><client> " in the host's log lines starting with
// `prefix` (the client's socket may change under load: a new path).
std::vector<std::string> logged(const SelkaHostProcess& host, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : host.lines_with(prefix)) {
    const auto space = line.find(' ', prefix.size());
    out.push_back(space == std::string::npos ? "" : line.substr(space + 1));
  }
  return out;
}

TEST(SessionClipboardPeer, HostSessionTextAndPicturesBothWays) {
  LocalDesktop local;
  ASSERT_TRUE(local.ready());
  const std::string dir = peers::temp_dir();
  const auto host_png = noise_png(48, 32, 1);
  const auto local_png = noise_png(64, 40, 2);
  ASSERT_FALSE(host_png.empty());
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--unpaired", "--clipboard-image",
                         write_file(dir, "host.png", host_png)});
  ASSERT_TRUE(host.running());
  local.copy_text("already there");  // on the clipboard before the session: not sent
  ASSERT_TRUE(peers::eventually([&] { return local.text() == "already there"; }));

  AppFrames f(std::make_shared<SessionSeams>(), local.clipboard);
  f.sessions().connect_address(host.endpoint());
  ASSERT_TRUE(f.sessions().host() && f.sessions().host()->clipboard_sync);
  // The host's picture lands on this PC's clipboard.
  ASSERT_TRUE(f.until(seconds(60), [&] { return local.png() == std::string(host_png.begin(), host_png.end()); }))
      << (f.sessions().host() ? f.sessions().host()->closed_text.value_or("") : "no session");

  // Text copied here reaches the host; its echo comes back and is written here.
  local.copy_text("hello");
  ASSERT_TRUE(f.until(seconds(60), [&] { return local.text() == "echo: hello"; }))
      << "local: " << local.text().value_or("(no text)") << "; host got " << logged(host, "clipboard ").size()
      << " texts, sent its picture " << host.lines_with("clipboard-image").size() << " times; "
      << (f.sessions().host() ? f.sessions().host()->closed_text.value_or("session open") : "no session")
      << "\nhost log:\n" << fmt::format("{}", fmt::join(host.lines(), "\n"));
  EXPECT_EQ(logged(host, "clipboard "), std::vector<std::string>{"hello"});

  // No echo loop: what came from the host is not sent back (several polls).
  const auto settle = Clock::now() + std::chrono::milliseconds(1500);
  f.until(seconds(5), [&] { return Clock::now() >= settle; });
  EXPECT_EQ(logged(host, "clipboard "), std::vector<std::string>{"hello"});
  EXPECT_EQ(local.text(), "echo: hello");

  // A -> B -> A: the same text copied again after the host's answer goes out again.
  local.copy_text("hello");
  ASSERT_TRUE(f.until(seconds(60), [&] { return logged(host, "clipboard ").size() == 2; }));
  EXPECT_EQ(logged(host, "clipboard ").back(), "hello");
  // The host's answer lands here before the next copy: arriving after it, the
  // answer would be the newer clipboard and replace the picture.
  ASSERT_TRUE(f.until(seconds(60), [&] { return local.text() == "echo: hello"; }))
      << "local: " << local.text().value_or("(no text)") << "; host got " << logged(host, "clipboard ").size()
      << " texts, sent its picture " << host.lines_with("clipboard-image").size() << " times; "
      << (f.sessions().host() ? f.sessions().host()->closed_text.value_or("session open") : "no session")
      << "\nhost log:\n" << fmt::format("{}", fmt::join(host.lines(), "\n"));

  // A picture copied here reaches the host as the clipboard picture.
  local.copy_png(write_file(dir, "local.png", local_png));
  ASSERT_TRUE(f.until(seconds(60), [&] { return logged(host, "file ").size() == 1; }));
  EXPECT_EQ(logged(host, "file ").at(0), fmt::format("Image.png {}", local_png.size()));

  // Sync off: copies stay here, the host's answers are not written...
  f.sessions().handle_session_action(SessionAction{SessionAction::SyncClipboard{false}});
  EXPECT_FALSE(f.sessions().host()->clipboard_sync->enabled);
  local.copy_text("private");
  const auto quiet = Clock::now() + std::chrono::milliseconds(1500);
  f.until(seconds(5), [&] { return Clock::now() >= quiet; });
  EXPECT_EQ(logged(host, "clipboard ").size(), 2U);
  // ...but "Paste this PC's clipboard" sends what is there on request.
  f.sessions().handle_session_action(SessionAction{SessionAction::PastePcClipboard{}});
  ASSERT_TRUE(f.until(seconds(60), [&] { return logged(host, "clipboard ").size() == 3; }));
  EXPECT_EQ(logged(host, "clipboard ").back(), "private");
  EXPECT_EQ(local.text(), "private");  // the echo was not written
}

TEST(SessionClipboardPeer, VncSessionTextBothWaysWithXvnc) {
  LocalDesktop local;
  ASSERT_TRUE(local.ready());
  auto server = peers::VncPeer::xvnc({});
  ASSERT_TRUE(server);
  AppFrames f(std::make_shared<SessionSeams>(), local.clipboard);
  store::Computer computer = store::new_computer("Xvnc", "127.0.0.1");
  computer.port = server->port;
  computer.connection_mode = store::ConnectionMode::ScreenSharing;
  f.sessions().connect_computer(computer);
  ASSERT_TRUE(f.sessions().vnc() && f.sessions().vnc()->clipboard_sync);
  ASSERT_TRUE(f.until(seconds(60), [&] { return f.vnc_connected; }));

  // The server's clipboard is written here.
  server->set_clipboard("from the server é");
  ASSERT_TRUE(f.until(seconds(60), [&] { return local.text() == "from the server é"; })) << local.text().value_or("");

  // Text copied here reaches the server's display.
  local.copy_text("from this PC");
  ASSERT_TRUE(f.until(seconds(60), [&] { return server->clipboard() == "from this PC"; }))
      << server->clipboard().value_or("");
  // No echo: what was sent is not written back here (xclip keeps the selection).
  const auto settle = Clock::now() + std::chrono::milliseconds(1500);
  f.until(seconds(5), [&] { return Clock::now() >= settle; });
  EXPECT_FALSE(local.ours->owns_selection());
  EXPECT_EQ(local.text(), "from this PC");

  // A -> B -> A: the server's first text, copied there again, is written here again.
  server->set_clipboard("from the server é");
  ASSERT_TRUE(f.until(seconds(60), [&] { return local.text() == "from the server é"; })) << local.text().value_or("");
  EXPECT_TRUE(local.ours->owns_selection());
  // ...and the other way: the text sent before, copied here again, goes out again.
  local.copy_text("from this PC");
  ASSERT_TRUE(f.until(seconds(60), [&] { return server->clipboard() == "from this PC"; }))
      << server->clipboard().value_or("");

  // Sync off: the server's clipboard is no longer written here...
  f.sessions().frame_after_view(SessionViewAction{SessionAction{SessionAction::SyncClipboard{false}}});
  server->set_clipboard("while off");
  const auto quiet = Clock::now() + std::chrono::milliseconds(1500);
  f.until(seconds(5), [&] { return Clock::now() >= quiet; });
  EXPECT_EQ(local.text(), "from this PC");
  // "Paste this PC's clipboard" sends the text all the same.
  f.sessions().handle_session_action(SessionAction{SessionAction::PastePcClipboard{}});
  ASSERT_TRUE(f.until(seconds(60), [&] { return server->clipboard() == "from this PC"; }))
      << server->clipboard().value_or("");
}

}  // namespace
}  // namespace vt::app
