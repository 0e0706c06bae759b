// RfbClient against real servers on loopback: TigerVNC Xvnc (None and VncAuth),
// x11vnc on Xvfb (RFB 3.3 and 3.7) and our scripted vt-fake-vnc.
#include <gtest/gtest.h>

#include "vt/testing/threads.h"

#include "vt/testing/channel_wait.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_vnc_server.h"
#include "support/client_support.h"
#include "support/peers.h"
#include "vt/base/thread.h"
#include "vt/rfb/client.h"

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using test::VncPeer;
using testing::FakeVncOptions;
using testing::FakeVncServer;

// Connects to loopback on the given port, and replaces the default encoding list only when one is
// passed.
RfbConfig config_for(uint16_t port, std::optional<std::vector<int32_t>> encodings = std::nullopt) {
  RfbConfig c({HostPort{"127.0.0.1", port}});
  if (encodings) c.encodings = *encodings;
  // Generous: a loaded machine may hold up a real server's answer for seconds.
  // Tests of the time-outs set their own.
  c.connect_timeout = 20s;
  c.handshake_timeout = 20s;
  return c;
}

// Takes events until one satisfies `pred`; every event taken is appended to `seen`.
std::optional<RfbEvent> wait_event(TestClient& c, const std::function<bool(const RfbEvent&)>& pred,
                                   std::chrono::milliseconds timeout = 20s, std::vector<RfbEvent>* seen = nullptr) {
  // Delegates to vt::testing::wait_for on the client's event channel. A time-out gives an empty
  // optional.
  return vt::testing::wait_for(c.events, pred, timeout, seen);
}

using vt::testing::is;

// Gives a printable reason for an assertion message: the error's text, or "connected" when the
// attempt succeeded.
std::string error_text(const std::expected<TestClient, RfbError>& r) { return r ? "connected" : r.error().text(); }

using vt::testing::has_thread;

// ---- TigerVNC Xvnc, security None, one server for the suite ------------------------------------------------------

class XvncTest : public ::testing::Test {
 protected:
  // One Xvnc server is started for the whole suite and kept in peer_. If Xvnc or python3 is
  // absent, peer_ stays empty.
  static void SetUpTestSuite() {
    if (test::have_program("Xvnc") && test::have_program("python3")) peer_ = VncPeer::xvnc({});
  }
  static void TearDownTestSuite() { peer_.reset(); }
  // Each test skips when the programs are missing, and fails when they exist but the shared server
  // did not start.
  void SetUp() override {
    if (!test::have_program("Xvnc") || !test::have_program("python3")) GTEST_SKIP() << "Xvnc is not available";
    ASSERT_TRUE(peer_) << "Xvnc did not start";
  }
  // Shared by every XvncTest and released in TearDownTestSuite after the last one.
  static std::unique_ptr<VncPeer> peer_;
};
std::unique_ptr<VncPeer> XvncTest::peer_;

// One connection to try: a label for the trace, the encodings to offer, and whether to ask for
// 16-bit pixels.
struct EncodingCase {
  const char* name;
  std::vector<int32_t> encodings;
  bool sixteen_bit;
};

TEST_F(XvncTest, EveryEncodingAndPixelFormatShowsTheServersPicture) {
  const std::vector<EncodingCase> cases = {
      {"Raw", {encoding::raw}, false},         {"Raw", {encoding::raw}, true},
      {"RRE", {encoding::rre}, false},         {"Hextile", {encoding::hextile}, false},
      {"Hextile", {encoding::hextile}, true},  {"ZRLE", {encoding::zrle}, false},
      {"ZRLE", {encoding::zrle}, true},        {"default list", default_encodings(), false},
  };
  // The server's screen is grabbed once, and each case must reproduce it.
  auto picture = peer_->grab();
  ASSERT_FALSE(picture.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.sixteen_bit ? "16-bit" : "32-bit"));
    auto config = config_for(peer_->port, c.encodings);
    // Quality 1 is set for the 16-bit cases and 0 for the 32-bit ones.
    config.qualities = {static_cast<uint8_t>(c.sixteen_bit ? 1 : 0)};
    auto client = connect_client(config);
    ASSERT_TRUE(client) << error_text(client);
    EXPECT_EQ(client->info.version, "3.8");
    EXPECT_EQ(client->info.width, peer_->width);
    EXPECT_EQ(client->info.height, peer_->height);
    // Security type 1 is RFB's None, since the suite's server runs without a password.
    EXPECT_EQ(client->info.security_type, 1);
    ASSERT_TRUE(client->peer_address);
    EXPECT_EQ(client->peer_address->to_string(), fmt::format("127.0.0.1:{}", peer_->port));
    // For 16-bit cases the expected picture is the grab passed through rgb565_expected, not the
    // full-colour grab.
    auto want = c.sixteen_bit ? test::rgb565_expected(picture, true) : picture;
    auto diff = test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, want);
    EXPECT_FALSE(diff) << *diff;
    // Beyond the pixels matching, at least one FramebufferUpdated event must be delivered.
    EXPECT_TRUE(wait_event(*client, is<RfbEvent::FramebufferUpdated>(), 60s));
  }
}

TEST_F(XvncTest, CopyRectMovesPixelsAndStatisticsNameTheEncodings) {
  auto client = connect_client(config_for(peer_->port, {{encoding::copy_rect, encoding::zrle}}));
  ASSERT_TRUE(client) << error_text(client);
  ASSERT_FALSE(test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, peer_->grab()));
  // Statistics cover at least one second: let it pass so the copy's update reports at once.
  std::this_thread::sleep_for(1100ms);
  // Copies an area of the X screen. The client offered CopyRect first, and the statistics below
  // must name it.
  ASSERT_TRUE(peer_->x11({"copy", "0", "0", "20", "10", "40", "30"}));
  auto moved = peer_->grab();
  auto diff = test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, moved);
  EXPECT_FALSE(diff) << *diff;
  std::vector<std::string> names;
  // Encoding names are collected across every Stats event seen, since CopyRect may appear in a
  // later interval than the first.
  auto stats = wait_event(
      *client,
      [&](const RfbEvent& e) {
        if (auto* s = e.get_if<RfbEvent::Stats>()) {
          names.insert(names.end(), s->stats.encodings_seen.begin(), s->stats.encodings_seen.end());
          return std::find(names.begin(), names.end(), "CopyRect") != names.end();
        }
        return false;
      },
      10s);
  EXPECT_TRUE(stats) << fmt::format("encodings seen: {}", fmt::join(names, ","));
  if (stats) {
    const auto& s = stats->get_if<RfbEvent::Stats>()->stats;
    EXPECT_EQ(s.width, peer_->width);
    EXPECT_FALSE(s.sixteen_bit);
    EXPECT_GT(s.updates_per_second, 0);
  }
  // The server is shared by the suite, so after changing its screen the test calls show_picture
  // and requires it to succeed.
  ASSERT_TRUE(peer_->show_picture());
}

TEST_F(XvncTest, ContinuousUpdatesAndFencesKeepTheFramebufferCurrent) {
  auto client = connect_client(config_for(peer_->port));
  ASSERT_TRUE(client) << error_text(client);
  ASSERT_FALSE(test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, peer_->grab()));
  std::this_thread::sleep_for(1100ms);
  // Three fills at different places and colours, each waited for before the next, so each change
  // must reach the client on its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer_->x11({"fill", std::to_string(40 * i), "200", "90", std::to_string(10 + 20 * i), "15", "25",
                            "20"}));
    auto diff = test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, peer_->grab());
    EXPECT_FALSE(diff) << *diff;
  }
  auto stats = wait_event(*client, is<RfbEvent::Stats>(), 60s);
  ASSERT_TRUE(stats);
  // The statistics must report that continuous updates were in use.
  EXPECT_TRUE(stats->get_if<RfbEvent::Stats>()->stats.continuous_updates);
  ASSERT_TRUE(peer_->show_picture());
  // After show_picture, the framebuffer must follow the server back to its picture.
  EXPECT_FALSE(test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, peer_->grab()));
  // Still alive: nothing we answered (fences included) made the server drop us.
  EXPECT_FALSE(client->shared->closed.load());
}

TEST_F(XvncTest, DesktopResizeThroughXrandr) {
  if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr is not available";
  auto client = connect_client(config_for(peer_->port));
  ASSERT_TRUE(client) << error_text(client);
  ASSERT_FALSE(test::wait_framebuffer(client->framebuffer, peer_->width, peer_->height, peer_->grab()));
  // Resizes the X screen to 160x120. The client must report a Resized event with at least one
  // screen, then show the new size.
  ASSERT_TRUE(test::run({"xrandr", "-display", peer_->display_name(), "--fb", "160x120"}));
  auto resized = wait_event(*client, is<RfbEvent::Resized>());
  ASSERT_TRUE(resized);
  const auto& screens = resized->get_if<RfbEvent::Resized>()->screens;
  ASSERT_FALSE(screens.empty());
  auto diff = test::wait_framebuffer(client->framebuffer, 160, 120, peer_->grab(160, 120));
  EXPECT_FALSE(diff) << *diff;
  ASSERT_TRUE(test::run({"xrandr", "-display", peer_->display_name(), "--fb", "120x90"}));
  // The second resize is checked by the framebuffer alone, and here grab() is called without a
  // size.
  diff = test::wait_framebuffer(client->framebuffer, 120, 90, peer_->grab());
  EXPECT_FALSE(diff) << *diff;
}

TEST_F(XvncTest, PointerKeysAndClipboardReachTheXServer) {
  if (!test::have_program("xdotool") || !test::have_program("xclip")) GTEST_SKIP() << "xdotool or xclip missing";
  peer_->start_input_log();
  auto client = connect_client(config_for(peer_->port));
  ASSERT_TRUE(client) << error_text(client);

  client->send_pointer(30, 20, 0);
  // The pointer position is polled on the X side until it reaches (30,20).
  EXPECT_TRUE(test::eventually([&] { return peer_->pointer() == std::pair{30, 20}; }));
  client->send_pointer(40, 31, 1);
  client->send_pointer(40, 31, 0);
  // Button mask 1 must appear as button 1 pressed and released at the last position.
  EXPECT_TRUE(peer_->wait_input("button-press 1 40 31"));
  EXPECT_TRUE(peer_->wait_input("button-release 1 40 31"));
  // Negative and too-large positions are clamped to the screen.
  client->send_pointer(static_cast<uint32_t>(-5), 5000, 0);
  EXPECT_TRUE(test::eventually([&] { return peer_->pointer() == std::pair{0, peer_->height - 1}; }));

  client->send_key(0x61, true);  // a
  client->send_key(0x61, false);
  client->send_key(0xff0d, true);  // Return
  client->send_key(0xff0d, false);
  EXPECT_TRUE(peer_->wait_input("key-press 0x61"));
  EXPECT_TRUE(peer_->wait_input("key-release 0x61"));
  // Only the release of Return is waited for, and the input log is printed if it never comes.
  EXPECT_TRUE(peer_->wait_input("key-release 0xff0d")) << peer_->input_log();

  // Latin-1 on the wire: what Latin-1 cannot hold arrives as '?'.
  client->send_clipboard("grüße €");
  // "ü" and "ß" exist in Latin-1 and pass unchanged, while "€" does not and arrives as "?".
  EXPECT_TRUE(test::eventually([&] { return peer_->clipboard() == std::optional<std::string>("grüße ?"); }))
      << peer_->clipboard().value_or("(none)");

  // Text set on the X side arrives as a Clipboard event, with é kept through Latin-1.
  peer_->set_clipboard("from the X side é");
  auto clip = wait_event(*client, is<RfbEvent::Clipboard>());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->get_if<RfbEvent::Clipboard>()->text, "from the X side é");
}

TEST_F(XvncTest, CloseWhileConnectedEndsWithoutErrorAndStopsInput) {
  auto client = connect_client(config_for(peer_->port));
  ASSERT_TRUE(client) << error_text(client);
  // Waits for the reader thread, so close is tested on a connection that is fully running.
  EXPECT_TRUE(test::eventually([] { return has_thread("vt-rfb-reader"); }, 60s));
  auto t0 = std::chrono::steady_clock::now();
  client->close();
  // close itself must return within 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  std::vector<RfbEvent> seen;
  auto last = wait_event(*client, is<RfbEvent::Disconnected>(), 60s, &seen);
  ASSERT_TRUE(last);
  // A close from the client's side ends with a Disconnected event that carries no error.
  EXPECT_EQ(last->get_if<RfbEvent::Disconnected>()->error, std::nullopt);
  EXPECT_TRUE(client->shared->closed.load());
  client->send_key(0x61, true);  // does nothing
  client->close();               // again: fine
}

// ---- TigerVNC Xvnc with VNC Authentication ----------------------------------------------------------------------

TEST(XvncAuthTest, PasswordMissingWrongAndRight) {
  if (!test::have_program("Xvnc") || !test::have_program("vncpasswd")) GTEST_SKIP() << "Xvnc is not available";
  // A private 64x48 server with a password, separate from the suite's shared one.
  auto peer = VncPeer::xvnc({.width = 64, .height = 48, .password = "sesame12"});
  ASSERT_TRUE(peer);
  auto config = config_for(peer->port);

  auto none = connect_client(config);
  ASSERT_FALSE(none);
  // With no password configured, the failure names the kind of credential needed.
  EXPECT_EQ(none.error(), RfbError(RfbError::NeedsCredentials{CredentialKind::Password}));
  EXPECT_EQ(none.error().text(), "The server requires a password.");

  config.password = "wrong";
  auto wrong = connect_client(config);
  ASSERT_FALSE(wrong);
  // A wrong password is an AuthFailed error whose text starts with "Authentication failed: "
  // followed by a reason.
  ASSERT_TRUE(wrong.error().is<RfbError::AuthFailed>()) << wrong.error().text();
  EXPECT_TRUE(wrong.error().text().starts_with("Authentication failed: ")) << wrong.error().text();

  // TigerVNC may make a client wait after a failure; retry for a moment.
  config.password = "sesame12";
  std::optional<TestClient> right;
  test::eventually(
      [&] {
        auto r = connect_client(config);
        if (r) right.emplace(std::move(*r));
        return right.has_value();
      },
      10s);
  ASSERT_TRUE(right);
  // Security type 2 is VNC Authentication.
  EXPECT_EQ(right->info.security_type, 2);
  auto diff = test::wait_framebuffer(right->framebuffer, 64, 48, peer->grab());
  EXPECT_FALSE(diff) << *diff;
}

// ---- x11vnc on Xvfb: RFB 3.3 and 3.7, Zlib -----------------------------------------------------------------------

TEST(X11vncTest, Rfb33And37WithZlib) {
  if (!test::have_program("x11vnc") || !test::have_program("Xvfb")) GTEST_SKIP() << "x11vnc is not available";
  struct Case {
    int minor;
    bool sixteen_bit;
  };
  // RFB 3.3 in 32-bit and 3.7 in 16-bit, each against its own x11vnc.
  for (auto c : {Case{3, false}, Case{7, true}}) {
    SCOPED_TRACE(fmt::format("3.{} {}", c.minor, c.sixteen_bit ? "16-bit" : "32-bit"));
    auto peer = VncPeer::x11vnc(100, 75, c.minor);
    ASSERT_TRUE(peer);
    auto config = config_for(peer->port, {{encoding::zlib}});
    // false becomes quality 0 and true becomes quality 1.
    config.qualities = {static_cast<uint8_t>(c.sixteen_bit)};
    auto client = connect_client(config);
    ASSERT_TRUE(client) << error_text(client);
    EXPECT_EQ(client->info.version, fmt::format("3.{}", c.minor));
    auto picture = peer->grab();
    // Here rgb565_expected is called with false, where the Xvnc test passes true.
    auto want = c.sixteen_bit ? test::rgb565_expected(picture, false) : picture;
    // x11vnc polls the screen: the picture may take a few updates to be complete.
    auto diff = test::wait_framebuffer(client->framebuffer, 100, 75, want, 60s);
    EXPECT_FALSE(diff) << *diff;
    // Lets a statistics interval of at least one second pass before the change, as the Xvnc tests
    // do.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(peer->x11({"fill", "0", "255", "0", "10", "10", "30", "20"}));
    picture = peer->grab();
    want = c.sixteen_bit ? test::rgb565_expected(picture, false) : picture;
    diff = test::wait_framebuffer(client->framebuffer, 100, 75, want, 60s);
    EXPECT_FALSE(diff) << *diff;
    auto stats = wait_event(*client, is<RfbEvent::Stats>(), 60s);
    ASSERT_TRUE(stats);
    // libvncserver sends very small rectangles Raw even when only Zlib was asked for.
    const auto& seen = stats->get_if<RfbEvent::Stats>()->stats.encodings_seen;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Zlib"), seen.end()) << fmt::format("{}", fmt::join(seen, ","));
    // The statistics must also report the pixel depth that was asked for.
    EXPECT_EQ(stats->get_if<RfbEvent::Stats>()->stats.sixteen_bit, c.sixteen_bit);
  }
}

// ---- vt-fake-vnc -------------------------------------------------------------------------------------------------

TEST(FakeVncTest, BellCutTextResizeAndPictureChanges) {
  FakeVncServer server({.width = 40, .height = 30, .name = "fake desk"});
  auto client = connect_client(config_for(server.port()));
  ASSERT_TRUE(client) << error_text(client);
  EXPECT_EQ(client->info.name, "fake desk");
  // wait_for gives the matching log line, or an empty string if none came, so .size() tests that
  // it was seen. Here the client's default encodings must be offered in exactly this order.
  EXPECT_TRUE(server.wait_for("encodings 6,16,5,1,2,0,-239,-223,-308,-224,-312,-313", 60s).size());
  EXPECT_TRUE(server.wait_for("client-init shared=1", 60s).size());
  // Builds the expected RGB from FakeVncServer::picture_pixel for the seed and size, and waits for
  // the framebuffer to match it.
  auto expect_picture = [&](uint32_t seed, uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t p = FakeVncServer::picture_pixel(seed, x, y);
        rgb.insert(rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
      }
    }
    auto diff = test::wait_framebuffer(client->framebuffer, w, h, rgb);
    EXPECT_FALSE(diff) << *diff;
  };
  expect_picture(1, 40, 30);

  server.bell();
  EXPECT_TRUE(wait_event(*client, is<RfbEvent::Bell>()));
  // The single byte 0xE9 is é in Latin-1 and must arrive as the UTF-8 text "café".
  server.send_cut_text("caf\xe9");  // Latin-1
  auto clip = wait_event(*client, is<RfbEvent::Clipboard>());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->get_if<RfbEvent::Clipboard>()->text, "café");

  server.resize(50, 20);
  auto resized = wait_event(*client, is<RfbEvent::Resized>());
  ASSERT_TRUE(resized);
  // The resize must be reported as the single screen {0, 0, 50, 20, 1}.
  EXPECT_EQ(resized->get_if<RfbEvent::Resized>()->screens, (std::vector<RfbScreen>{{0, 0, 50, 20, 1}}));
  expect_picture(1, 50, 20);

  server.set_picture(7);
  // A new picture seed must redraw the whole framebuffer with it.
  expect_picture(7, 50, 20);

  // Region of interest: a non-incremental request for just that rectangle.
  client->set_region(PixelRect{10, 5, 20, 10});
  EXPECT_TRUE(server.wait_for("update-request incremental=0 10,5 20x10", 60s).size());
}

TEST(FakeVncTest, InputArrivesAsSent) {
  FakeVncServer server({.width = 40, .height = 30});
  auto client = connect_client(config_for(server.port()));
  ASSERT_TRUE(client) << error_text(client);
  // y is written as 34 - 10, so the server must log y=24.
  client->send_pointer(12, 34 - 10, 5);
  client->send_key(0xffe1, true);
  client->send_clipboard("x€y");
  EXPECT_TRUE(server.wait_for("pointer buttons=5 x=12 y=24", 60s).size());
  EXPECT_TRUE(server.wait_for("key down=1 keysym=0xffe1", 60s).size());
  // "€" has no Latin-1 byte and is sent as "?".
  EXPECT_TRUE(server.wait_for("cut-text x?y", 60s).size());
}

TEST(FakeVncTest, HostNamesAndIpv6Addresses) {
  FakeVncServer v4({.width = 8, .height = 8});
  // "localhost" may resolve to ::1 first (refused here) and then to 127.0.0.1: the connect thread tries each.
  auto by_name_config = config_for(v4.port());
  by_name_config.addresses = {HostPort{"localhost", v4.port()}};
  auto by_name = connect_client(by_name_config);
  ASSERT_TRUE(by_name) << error_text(by_name);
  ASSERT_TRUE(by_name->local_address);
  // The connection that succeeds is the IPv4 one.
  EXPECT_EQ(by_name->local_address->ip_text(), "127.0.0.1");

  std::optional<FakeVncServer> v6;
  try {
    // Building an IPv6 server throws when the machine has no IPv6 loopback, and then the rest of
    // the test is skipped.
    v6.emplace(FakeVncOptions{.width = 8, .height = 8, .ipv6 = true});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto c = config_for(v6->port());
  // An IPv6 literal is written in brackets before its port, and to_string must print it back in
  // the same form.
  c.addresses = {parse_host_port(fmt::format("[::1]:{}", v6->port()))};
  auto client = connect_client(c);
  ASSERT_TRUE(client) << error_text(client);
  ASSERT_TRUE(client->peer_address);
  EXPECT_EQ(client->peer_address->to_string(), fmt::format("[::1]:{}", v6->port()));
}

TEST(FakeVncTest, AppleRemoteDesktopSignIn) {
  struct Case {
    std::string user, password;
    uint16_t key_length;
    bool ok;
  };
  // The right password signs in at key lengths 128 and 16, while a wrong one fails with the quoted
  // reason.
  for (const auto& c : {Case{"marta", "p4ss word", 128, true}, Case{"marta", "wrong", 128, false},
                        Case{"marta", "p4ss word", 16, true}}) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.user, c.key_length, c.ok));
    FakeVncServer server({.security = {30},
                          .ard_username = "marta",
                          .ard_password = "p4ss word",
                          .ard_key_length = c.key_length});
    auto config = config_for(server.port());
    config.username = c.user;
    config.password = c.password;
    auto client = connect_client(config);
    if (c.ok) {
      ASSERT_TRUE(client) << error_text(client);
      EXPECT_EQ(client->info.security_type, 30);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().text(), "Authentication failed: authentication failed");
    }
  }
  // A password with no user name fails with an error that asks for both.
  FakeVncServer server({.security = {30}, .ard_username = "marta", .ard_password = "x"});
  auto config = config_for(server.port());
  config.password = "x";
  auto client = connect_client(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "The server requires a user name and password.");
}

TEST(FakeVncTest, SixteenBitFollowsTheWinningAddress) {
  FakeVncServer server({.width = 16, .height = 8});
  test::SilentPort silent;
  // Index 0 hangs, index 1 refuses, index 2 wins with the quality of index 1.
  RfbConfig config({HostPort{"127.0.0.1", silent.port()}, HostPort{"127.0.0.1", test::free_port()},
                    HostPort{"127.0.0.1", server.port()}});
  // qualities is indexed by address. Index 2 has no entry of its own, and the 16-bit pixel format
  // expected below shows it takes index 1's quality.
  config.qualities = {0, 1};
  config.connect_timeout = 3s;
  auto client = connect_client(config);
  ASSERT_TRUE(client) << error_text(client);
  EXPECT_EQ(client->address_index, 2u);
  // 16 bits per pixel with maxima 31, 63, 31 and shifts 11, 5, 0 is RGB565.
  EXPECT_TRUE(server.wait_for("pixel-format bpp=16 depth=16 big-endian=0 true-colour=1 max=31,63,31 shift=11,5,0", 60s)
                  .size());
}

TEST(FakeVncTest, EveryFailureEndsInItsErrorText) {
  const std::string refused_text =
      "Connection failed: the computer refused the connection. Make sure Screen Sharing (or the VNC server) is on "
      "and the port is correct.";
  const std::string silent_text =
      "Connection failed: the computer isn't responding. It may be off, asleep, or on another network.";
  {
    // Nothing listens on a free port, so the connection is refused.
    auto r = connect_client(config_for(test::free_port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), refused_text);
  }
  {
    // An empty address list fails with the same text as a name that does not resolve.
    auto r = connect_client(RfbConfig(std::vector<HostPort>{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Connection failed: address not found. Check the computer's name.");
  }
  {
    // The .invalid top-level domain never resolves.
    RfbConfig c({HostPort{"no-such-host.invalid", 5900}});
    auto r = connect_client(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Connection failed: address not found. Check the computer's name.");
  }
  {  // both refuse: fails as soon as the second refusal arrives
    RfbConfig c({HostPort{"127.0.0.1", test::free_port()}, HostPort{"::1", test::free_port()}});
    auto t0 = std::chrono::steady_clock::now();
    auto r = connect_client(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), refused_text);
    // Both refusals come back at once, so the attempt must end well before the default time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << "the default connect time-out is 12 s";
  }
  {  // the first is silent, the second refuses: wait for the first until the deadline
    test::SilentPort silent;
    RfbConfig c({HostPort{"127.0.0.1", silent.port()}, HostPort{"127.0.0.1", test::free_port()}});
    c.connect_timeout = 400ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = connect_client(c);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), silent_text);
    // 380 ms rather than 400 leaves room for timer granularity. The silent address, not the
    // refusal, decides the error.
    EXPECT_GE(took, 380ms);
    EXPECT_LT(took, 6s) << "the default connect time-out is 12 s";
  }
  {  // a server that accepts and then says nothing
    FakeVncServer server({.silent = true});
    auto c = config_for(server.port());
    // The server accepts but never sends its banner, so the handshake time-out ends the attempt
    // with the same text as an unanswered connect.
    c.handshake_timeout = 300ms;
    auto r = connect_client(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), silent_text);
  }
  {
    // A version the client does not speak is quoted in the error.
    FakeVncServer server({.banner = "RFB 004.000\n"});
    auto r = connect_client(config_for(server.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unsupported protocol version: RFB 004.000");
  }
  {
    // An empty security list is the server's refusal, and its reason text is quoted.
    FakeVncServer server({.security = {}});
    auto r = connect_client(config_for(server.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The server refused the connection: no connections allowed");
  }
  {
    // Neither offered type is supported, so the error lists what the server offered.
    FakeVncServer server({.security = {16, 18}});
    auto r = connect_client(config_for(server.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No supported authentication method (server: [16, 18]).");
  }
  {  // wrong VNC password on 3.8 and on 3.7
    for (int minor : {8, 7}) {
      FakeVncServer server({.minor = minor, .security = {2}, .password = "right"});
      auto c = config_for(server.port());
      c.password = "wrong";
      auto r = connect_client(c);
      ASSERT_FALSE(r);
      // In 3.8 the failure carries the server's reason string, while in 3.7 it carries none, so
      // the two texts differ.
      EXPECT_EQ(r.error().text(), minor == 8 ? "Authentication failed: authentication failed"
                                             : "Authentication failed: wrong credentials");
    }
  }
  {  // server gone in the middle of an update
    FakeVncServer server({.width = 64, .height = 48});
    auto client = connect_client(config_for(server.port()));
    ASSERT_TRUE(client) << error_text(client);
    ASSERT_TRUE(wait_event(*client, is<RfbEvent::FramebufferUpdated>()));
    // The server stops partway through an update.
    server.drop_mid_update();
    auto last = wait_event(*client, is<RfbEvent::Disconnected>());
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->get_if<RfbEvent::Disconnected>()->error);
    EXPECT_EQ(last->get_if<RfbEvent::Disconnected>()->error->text(), "The server closed the connection.");
    // Input after the server dropped the connection does nothing and reports nothing.
    client->send_key(0x61, true);
    client->close();
    // No event is left after the Disconnected one.
    EXPECT_FALSE(client->events.try_recv());
  }
}

TEST(FakeVncTest, ReaderWakesWhileTheServerIsQuietAndCloseIsQuick) {
  FakeVncServer server({.width = 8, .height = 8});
  auto client = connect_client(config_for(server.port()));
  ASSERT_TRUE(client) << error_text(client);
  ASSERT_TRUE(wait_event(*client, is<RfbEvent::FramebufferUpdated>()));
  // Nothing more comes (no update completes, so no statistics either).
  EXPECT_FALSE(wait_event(*client, [](const RfbEvent&) { return true; }, 1200ms));
  // The first data after a second closes the interval that held the first update: one Stats for it.
  server.send_cut_text("first");
  auto stats = wait_event(*client, is<RfbEvent::Stats>(), 60s);
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->get_if<RfbEvent::Stats>()->stats.updates_per_second, 0);
  // Data keeps flowing but no update completes: no more statistics.
  std::vector<RfbEvent> seen;
  // Twelve 2000-byte cut texts, one every 100 ms, keep data arriving for about 1.2 s without any
  // update.
  for (int i = 0; i < 12; ++i) {
    server.send_cut_text(std::string(2000, 'x'));
    std::this_thread::sleep_for(100ms);
  }
  int clips = 0;
  // Waits for the twelfth Clipboard event. seen collects every event taken on the way, so the next
  // check proves no Stats came among them.
  wait_event(*client, [&](const RfbEvent& e) { return e.is<RfbEvent::Clipboard>() && ++clips == 12; }, 60s, &seen);
  EXPECT_EQ(clips, 12);
  for (const auto& e : seen) EXPECT_TRUE(e.is<RfbEvent::Clipboard>());
  auto t0 = std::chrono::steady_clock::now();
  client->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto last = wait_event(*client, is<RfbEvent::Disconnected>(), 60s);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->get_if<RfbEvent::Disconnected>()->error);
}

// Bytes a server that stopped reading never takes end the connection once the
// write time-out has passed, however much input keeps coming meanwhile.
TEST(FakeVncTest, AServerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  // The server stops reading once connected, as its "stopped reading" log line confirms, and the
  // write time-out is 500 ms.
  FakeVncServer server({.width = 32, .height = 32, .stop_reading = true});
  auto config = config_for(server.port());
  config.write_timeout = 500ms;
  auto client = connect_client(config);
  ASSERT_TRUE(client) << error_text(client);
  ASSERT_NE(server.wait_for("stopped reading", 60s), "");
  std::optional<RfbEvent> last;
  // Up to 400 rounds of a 64 KiB clipboard plus a pointer move, about 25 MiB in all, polling 20 ms
  // each for the Disconnected event.
  for (int i = 0; i < 400 && !last; ++i) {
    client->send_clipboard(std::string(64 * 1024, 'x'));
    client->send_pointer(static_cast<uint32_t>(i % 32), 3, 0);
    last = wait_event(*client, is<RfbEvent::Disconnected>(), 20ms);
  }
  // If the loop ends without the event, waits up to 60 s more for it.
  if (!last) last = wait_event(*client, is<RfbEvent::Disconnected>(), 60s);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->get_if<RfbEvent::Disconnected>()->error);
  // A write that times out is reported as NotResponding, the same error as a connect nobody
  // answers.
  EXPECT_EQ(*last->get_if<RfbEvent::Disconnected>()->error, RfbError(RfbError::ConnectFailed{RfbConnectError::NotResponding{}}))
      << last->get_if<RfbEvent::Disconnected>()->error->text();
  client->close();
}

TEST(FakeVncTest, ConnectThreadsAreNamedAndAStopEndsTheAttemptAtOnce) {
  test::SilentPort silent;
  FakeVncServer quiet({.silent = true});
  for (uint16_t port : {silent.port(), quiet.port()}) {
    SCOPED_TRACE(port == silent.port() ? "while connecting" : "during the handshake");
    std::stop_source stop;
    std::optional<std::expected<TestClient, RfbError>> result;
    // The connect runs on its own thread with the stop token, so this thread can request the stop
    // while that one is blocked.
    std::jthread t([&] { result.emplace(connect_client(config_for(port), stop.get_token())); });
    if (port == silent.port()) {
      // For the silent port, waits until the named connect thread exists, so the stop lands while
      // connecting.
      EXPECT_TRUE(vt::testing::wait_for_thread(vt::base::os_thread_name("vt-rfb-connect-0"), 60s));
    } else {
      std::this_thread::sleep_for(100ms);  // a head start into the handshake; a stop before it ends the same way
    }
    auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // A stop gives a Closed error, not a time-out.
    EXPECT_EQ(result->error(), RfbError(RfbError::Closed{})) << result->error().text();
  }
  // The abandoned connect thread ends by itself soon after.
  EXPECT_TRUE(test::eventually([] { return !has_thread(vt::base::os_thread_name("vt-rfb-connect-0")); }, 60s));
}

}  // namespace
}  // namespace vt::rfb
