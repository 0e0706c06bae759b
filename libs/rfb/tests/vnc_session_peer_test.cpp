// The "vantrel-vnc" session thread against vt-fake-vnc (and one Xvnc) on loopback.
#include <gtest/gtest.h>

#include "vt/testing/threads.h"

#include "vt/testing/channel_wait.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "fake_vnc_server.h"
#include "support/peers.h"
#include "vt/rfb/vnc_session.h"

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using testing::FakeVncOptions;
using testing::FakeVncServer;

struct Repaints {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  RepaintHook hook() const {
    auto c = count;
    return std::make_shared<const std::function<void()>>([c] { c->fetch_add(1); });
  }
};

VncParams params_for(uint16_t port) { return VncParams{{HostPort{"127.0.0.1", port}}, {0}, "", ""}; }

std::optional<RfbEvent> wait_event(VncSession& s, const std::function<bool(const RfbEvent&)>& pred,
                                   std::chrono::milliseconds timeout = 20s, std::vector<RfbEvent>* seen = nullptr) {
  return vt::testing::wait_for(s.events, pred, timeout, seen);
}

using vt::testing::is;

// Every event until the thread has ended (its event sender gone).
std::vector<RfbEvent> all_events(VncSession& s, std::chrono::milliseconds timeout = 20s) {
  std::vector<RfbEvent> out;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = s.events.recv_timeout(20ms);
    if (ev) {
      out.push_back(*ev);
    } else if (ev.error() == vt::base::RecvError::Disconnected) {
      break;
    }
  }
  return out;
}

using vt::testing::has_thread;

TEST(VncSessionTest, ConnectsPublishesDamageForwardsEventsAndCarriesCommands) {
  FakeVncServer server({.width = 48, .height = 32, .name = "desk"});
  Repaints repaints;
  auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());

  auto connected = wait_event(session, is<RfbEvent::Connected>());
  ASSERT_TRUE(connected);
  // Once connected no thread relays anything: the one that connected ends and the reader publishes.
  EXPECT_TRUE(test::eventually([] { return !has_thread("vantrel-vnc"); }, 60s));
  EXPECT_TRUE(test::eventually([] { return has_thread("vt-rfb-reader"); }, 60s));
  EXPECT_EQ(*connected->get_if<RfbEvent::Connected>(), (RfbEvent::Connected{"desk", "3.8", 48, 32}));
  {
    auto shared = session.shared->lock();
    ASSERT_TRUE(shared->framebuffer);
    EXPECT_EQ(shared->width, 48u);
    EXPECT_EQ(shared->height, 32u);
    EXPECT_TRUE(shared->full_refresh);
  }
  // The renderer takes the full upload; the next picture change arrives as damage.
  ASSERT_TRUE(test::eventually([&] { return session.shared->lock()->updates >= 1; }));
  {
    auto shared = session.shared->lock();
    shared->full_refresh = false;
    shared->dirty_rects.clear();
  }
  int before = repaints.count->load();
  server.set_picture(5);
  ASSERT_TRUE(test::eventually([&] { return !session.shared->lock()->dirty_rects.empty(); }));
  {
    auto shared = session.shared->lock();
    EXPECT_EQ(shared->dirty_rects, (std::vector<PixelRect>{{0, 0, 48, 32}}));
    EXPECT_FALSE(shared->full_refresh);
    auto fb = shared->framebuffer->lock();
    EXPECT_EQ(fb->pixel(3, 4) & 0xFFFFFF, FakeVncServer::picture_pixel(5, 3, 4));
    EXPECT_FALSE(fb->update_pending());
  }
  EXPECT_TRUE(test::eventually([&] { return repaints.count->load() > before; }, 60s));

  session.commands.send(VncCommand::Pointer{1, 10, 20});
  session.commands.send(VncCommand::Key{true, 0x62});
  session.commands.send(VncCommand::Clipboard{"hi"});
  session.commands.send(VncCommand::SetRegion{PixelRect{4, 4, 8, 8}});
  EXPECT_FALSE(server.wait_for("pointer buttons=1 x=10 y=20", 60s).empty());
  EXPECT_FALSE(server.wait_for("key down=1 keysym=0x62", 60s).empty());
  EXPECT_FALSE(server.wait_for("cut-text hi", 60s).empty());
  EXPECT_FALSE(server.wait_for("update-request incremental=0 4,4 8x8", 60s).empty());

  before = repaints.count->load();
  server.bell();
  server.send_cut_text("from server");
  EXPECT_TRUE(wait_event(session, is<RfbEvent::Bell>()));
  auto clip = wait_event(session, is<RfbEvent::Clipboard>());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->get_if<RfbEvent::Clipboard>()->text, "from server");
  // each forwarded event is followed by a repaint request
  EXPECT_TRUE(test::eventually([&] { return repaints.count->load() >= before + 2; }, 60s));

  // A resize alone is no event: it shows as a full refresh of the new size.
  server.resize(30, 20);
  ASSERT_TRUE(test::eventually([&] { return session.shared->lock()->width == 30; }));
  {
    auto shared = session.shared->lock();
    EXPECT_TRUE(shared->full_refresh);
    EXPECT_EQ(shared->height, 20u);
  }

  auto t0 = std::chrono::steady_clock::now();
  session.close();
  // Far below the connect and handshake time-outs (12 s, 15 s) even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (const auto& e : all_events(session, 1s)) {
    EXPECT_TRUE(e.is<RfbEvent::Stats>() || e.is<RfbEvent::Cursor>()) << "no event follows a Disconnect";
  }
  EXPECT_FALSE(server.wait_for("closed", 60s).empty());
}

TEST(VncSessionTest, EachFailureIsOneFinalEvent) {
  Repaints repaints;
  {  // refused
    auto session = spawn_vnc_session(params_for(test::free_port()), repaints.hook());
    auto events = all_events(session);
    ASSERT_EQ(events.size(), 1u);
    auto* d = events[0].get_if<RfbEvent::Disconnected>();
    ASSERT_TRUE(d && d->error);
    EXPECT_TRUE(d->error->is<RfbError::ConnectFailed>());
    EXPECT_TRUE(d->error->text().starts_with("Connection failed: the computer refused the connection."));
  }
  {  // needs a password: exactly one NeedsCredentials and no Disconnected
    FakeVncServer server({.security = {2}, .password = "pw"});
    int before = repaints.count->load();
    auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());
    auto events = all_events(session);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], RfbEvent(RfbEvent::NeedsCredentials{CredentialKind::Password}));
    EXPECT_EQ(repaints.count->load(), before + 1);  // the thread has ended: its repaint came before
  }
  {  // the server goes away while connected
    FakeVncServer server({.width = 16, .height = 16});
    auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());
    ASSERT_TRUE(wait_event(session, is<RfbEvent::Connected>()));
    auto t0 = std::chrono::steady_clock::now();
    server.disconnect();
    auto last = wait_event(session, is<RfbEvent::Disconnected>());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(last);
    // The thread notices at once (the server's action loop itself runs every 10 ms).
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(last->get_if<RfbEvent::Disconnected>()->error, std::optional<RfbError>(RfbError::Closed{}));
  }
}

// Closing a session while its connection is still being made returns at
// once: it waits out neither the connect nor the handshake time-out.
TEST(VncSessionTest, CloseWhileConnectingReturnsWithinMilliseconds) {
  test::SilentPort silent;
  FakeVncServer quiet({.silent = true});
  Repaints repaints;
  for (uint16_t port : {silent.port(), quiet.port()}) {
    SCOPED_TRACE(port == silent.port() ? "TCP connect pending" : "handshake pending");
    auto session = spawn_vnc_session(params_for(port), repaints.hook());
    std::this_thread::sleep_for(150ms);
    auto t0 = std::chrono::steady_clock::now();
    session.close();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(all_events(session, 500ms).empty()) << "a session the window closed sends no final event";
  }
}

// A server that floods updates and never reads fills the socket both ways.
// Input keeps being taken (pointer motion coalesced, the rest dropped past a
// bound) and closing returns at once instead of waiting out a blocked send.
TEST(VncSessionTest, AServerThatStopsReadingHoldsUpNeitherInputNorClose) {
  FakeVncServer server({.width = 64, .height = 48, .stop_reading = true});
  Repaints repaints;
  auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());
  ASSERT_TRUE(wait_event(session, is<RfbEvent::Connected>()));
  ASSERT_NE(server.wait_for("stopped reading", 60s), "");
  // Large clipboard texts fill the socket both ways.
  for (int i = 0; i < 32 && server.wait_for("client blocked", 300ms).empty(); ++i)
    session.commands.send(VncCommand::Clipboard{std::string(1024 * 1024, 'x')});
  ASSERT_NE(server.wait_for("client blocked", 60s), "") << "the client's bytes never filled the socket";
  // Closing takes the commands still queued first, then ends the thread.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    session.commands.send(VncCommand::Pointer{1, static_cast<uint32_t>(i % 64), 5});
    session.commands.send(VncCommand::Key{i % 2 == 0, 0x61});
    session.commands.send(VncCommand::SetRegion{PixelRect{0, 0, static_cast<uint32_t>(1 + i % 60), 8}});
    if (i % 50 == 0) session.commands.send(VncCommand::Clipboard{std::string(16 * 1024, 'x')});
  }
  session.close();
  auto took = std::chrono::steady_clock::now() - t0;
  std::printf("close with a server that stopped reading: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, 5s) << "a blocked send is given up only after the 10 s write time-out";
  EXPECT_FALSE(has_thread("vantrel-vnc"));
  EXPECT_FALSE(has_thread("vt-rfb-reader"));
}

// A hostile server: a 16384 x 4096 screen and full-screen ZRLE updates whose
// every pixel must be decoded (some 200 MB a time) from data that compresses
// about 1000:1. Closing the session stops the decode in progress instead of
// waiting for it, and the framebuffer is never held by the decoder for long:
// a thread that takes it again and again meanwhile always gets it.
TEST(VncSessionTest, CloseStopsTheDecodeOfAHostileServer) {
  FakeVncServer server({.width = 16384, .height = 4096, .hostile_zrle = true});
  Repaints repaints;
  auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());
  ASSERT_TRUE(wait_event(session, is<RfbEvent::Connected>(), 60s));
  auto fb = session.shared->lock()->framebuffer;
  ASSERT_TRUE(fb);
  ASSERT_NE(server.wait_for("sent update 2", 60s), "");
  std::atomic<bool> done{false};
  std::atomic<int64_t> longest_ms{0};
  std::jthread watcher([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto lock = fb->lock(); }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      longest_ms = std::max<int64_t>(longest_ms, ms.count());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  session.close();
  auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  watcher.join();
  std::printf("close while decoding: %.1f ms; longest wait for the framebuffer: %lld ms\n",
              std::chrono::duration<double, std::milli>(took).count(), static_cast<long long>(longest_ms.load()));
  EXPECT_LT(took, 5s);
  EXPECT_LT(longest_ms.load(), 2500) << "the decoder held the framebuffer for a whole slice of the update";
  EXPECT_FALSE(has_thread("vt-rfb-reader"));
}

// The data rate of a server that streams hard while decoding is slow: a
// server floods empty updates, so every receive is full, and the window's
// thread holds the framebuffer most of the time (a slow painter), so decoding
// one receive takes several statistics intervals. Every interval reports the
// bytes the session took in during it: none reads 0 while the flood goes on.
TEST(VncSessionTest, EveryStatisticsReportOfAFloodingServerCarriesItsBytes) {
  FakeVncServer server({.stop_reading = true});
  Repaints repaints;
  auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());
  ASSERT_TRUE(wait_event(session, is<RfbEvent::Connected>(), 60s));
  auto fb = session.shared->lock()->framebuffer;
  ASSERT_TRUE(fb);
  std::atomic<bool> done{false};
  std::jthread painter([&] {
    while (!done) {
      {
        auto lock = fb->lock();
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto stats = wait_event(session, is<RfbEvent::Stats>(), 60s);
    if (!stats) break;  // a server that never reads may be given up on: what came counts
    const RfbStats& s = stats->get_if<RfbEvent::Stats>()->stats;
    std::printf("report %d: %.0f updates/s, %.3f Mbit/s\n", i, s.updates_per_second, s.mbit_per_second);
    EXPECT_GT(s.mbit_per_second, 0.0) << "report " << i << " (" << s.updates_per_second << " updates/s)";
  }
  done = true;
  painter.join();
  session.close();
}

// A server that rings the bell as fast as it can (millions a second) while
// the window takes nothing: no queue grows. The Bells fold into the one
// waiting, and the session goes on showing pictures and taking input.
TEST(VncSessionTest, ABellFloodQueuesNothing) {
  FakeVncServer server({.width = 32, .height = 24, .bell_flood = true});
  Repaints repaints;
  auto session = spawn_vnc_session(params_for(server.port()), repaints.hook());
  ASSERT_TRUE(wait_event(session, is<RfbEvent::Connected>()));
  ASSERT_NE(server.wait_for("flooding bells", 60s), "");
  ASSERT_NE(server.wait_for("sent 8 MiB of bells", 120s), "");
  EXPECT_LE(session.events.pending(), 7u);
  int bells = 0;
  while (auto e = session.events.try_recv()) bells += e->is<RfbEvent::Bell>() ? 1 : 0;
  EXPECT_LE(bells, 1) << "every Bell became an event of its own";
  session.commands.send(VncCommand::Key{true, 0x63});
  EXPECT_FALSE(server.wait_for("key down=1 keysym=0x63", 60s).empty());
  // Still ringing: one Bell waits again, never more.
  ASSERT_TRUE(wait_event(session, is<RfbEvent::Bell>()));
  EXPECT_LE(session.events.pending(), 7u);
}

TEST(VncSessionTest, XvncSessionShowsThePicture) {
  if (!test::have_program("Xvnc") || !test::have_program("python3")) GTEST_SKIP() << "Xvnc is not available";
  auto peer = test::VncPeer::xvnc({.width = 64, .height = 48});
  ASSERT_TRUE(peer);
  Repaints repaints;
  auto session = spawn_vnc_session(params_for(peer->port), repaints.hook());
  ASSERT_TRUE(wait_event(session, is<RfbEvent::Connected>()));
  auto fb = session.shared->lock()->framebuffer;
  ASSERT_TRUE(fb);
  auto diff = test::wait_framebuffer(fb, 64, 48, peer->grab());
  EXPECT_FALSE(diff) << *diff;
  session.commands.send(VncCommand::Pointer{0, 21, 13});
  EXPECT_TRUE(test::eventually([&] { return peer->pointer() == std::pair{21, 13}; }));
  // A new X cursor arrives as a cursor image (left_ptr from the cursor font: 10 x 16, hotspot 1,1).
  ASSERT_TRUE(peer->x11({"cursor"}));
  auto cursor = wait_event(session, [](const RfbEvent& e) {
    auto* c = e.get_if<RfbEvent::Cursor>();
    return c && c->cursor && c->cursor->width > 0;
  });
  ASSERT_TRUE(cursor);
  const auto& image = *cursor->get_if<RfbEvent::Cursor>()->cursor;
  EXPECT_EQ(image.width, 10u);
  EXPECT_EQ(image.height, 16u);
  EXPECT_EQ(image.hotspot_x, 1u);
  EXPECT_EQ(image.hotspot_y, 1u);
  EXPECT_EQ(image.pixels.size(), 10u * 16u * 4u);
}

}  // namespace
}  // namespace vt::rfb
