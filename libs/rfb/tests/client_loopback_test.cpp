// `RfbClient` against a scripted server on loopback inside the test process,
// so that it runs on every system (also under Wine): the connect, the
// handshake, an update applied by the reader thread, input reaching the
// server, and a close that ends the reader at once and reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/session_support.h"
#include "vt/net/socket.h"
#include "vt/rfb/client.h"

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Wire;

// Accepts one client, sends the handshake (3.8, no security) and one update
// of white pixels, then keeps what the client sends until it closes (or,
// with `reads` false, never reads again and holds the connection).
class LoopbackServer {
 public:
  explicit LoopbackServer(bool reads = true) : reads_(reads) {
    auto s = net::Socket::open(net::SocketAddress::Family::V4, net::Socket::Type::Stream);
    if (!s || s->bind(net::SocketAddress::v4({127, 0, 0, 1}, 0)) || s->listen(1)) return;
    listener_ = std::move(*s);
    port_ = listener_.local_address()->port();
    thread_ = std::jthread([this] { serve(); });
  }
  uint16_t port() const { return port_; }
  Bytes received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void serve() {
    auto client = listener_.accept();
    if (!client) return;
    Bytes out = Wire{}.raw(testing::handshake_38(4, 2)).update(1).rect(0, 0, 4, 2, 0).raw(Bytes(4 * 2 * 4, 0xFF));
    for (std::span<const uint8_t> left(out); !left.empty();) {
      auto n = client->send(left);
      if (!n) return;
      left = left.subspan(*n);
    }
    if (!reads_) {
      std::unique_lock lock(mutex_);
      stalled_ = std::move(*client);
      return;
    }
    uint8_t buf[4096];
    while (true) {
      auto n = client->receive(buf);
      std::lock_guard lock(mutex_);
      if (!n || *n == 0) {
        closed_ = true;
        return;
      }
      received_.insert(received_.end(), buf, buf + *n);
    }
  }

  const bool reads_;
  net::Socket listener_;
  net::Socket stalled_;  // the connection of a server that stopped reading
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Bytes received_;
  bool closed_ = false;
  std::jthread thread_;
};

template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(RfbClientLoopback, ConnectsReceivesSendsAndCloses) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  RfbConfig config({HostPort{"127.0.0.1", server.port()}});
  auto client = RfbClient::connect(config);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->info.width, 4u);
  EXPECT_EQ(client->peer_address->port(), server.port());

  // The reader applies the update and says so.
  bool updated = false;
  while (!updated) {
    auto ev = client->events.recv_timeout(60s);
    ASSERT_TRUE(ev) << "no update";
    ASSERT_FALSE(ev->is<RfbEvent::Disconnected>());
    updated = ev->is<RfbEvent::FramebufferUpdated>();
  }
  EXPECT_EQ(client->framebuffer->lock()->pixel(3, 1) & 0xFFFFFF, 0xFFFFFFu);

  // A key press reaches the server at once.
  client->send_key(0x61, true);
  const Bytes key{4, 1, 0, 0, 0, 0, 0, 0x61};
  EXPECT_TRUE(eventually([&] {
    const Bytes got = server.received();
    return std::search(got.begin(), got.end(), key.begin(), key.end()) != got.end();
  }));

  // A close ends the connection at once and the reader reports it last.
  const auto start = std::chrono::steady_clock::now();
  client->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(eventually([&] { return server.closed(); }));
  std::optional<RfbEvent> last;
  while (auto ev = client->events.recv_timeout(0ms)) last = std::move(*ev);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->is<RfbEvent::Disconnected>());
  EXPECT_FALSE(last->get_if<RfbEvent::Disconnected>()->error) << last->get_if<RfbEvent::Disconnected>()->error->text();
}

// Input while the reader holds the session (it decodes a slice) never waits
// for it: it is queued and goes out in order with the next input or once the
// reader's slice is fed.
TEST(RfbClientLoopback, InputWhileTheSessionIsBusyNeverWaitsAndKeepsItsOrder) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  auto client = RfbClient::connect(RfbConfig({HostPort{"127.0.0.1", server.port()}}));
  ASSERT_TRUE(client) << client.error().text();
  {
    std::unique_lock busy(client->shared->session_mutex);  // as the reader holds it while decoding
    std::mutex m;
    std::condition_variable cv;
    bool sent = false;
    std::jthread owner([&] {
      client->send_key(0x61, true);
      client->send_pointer(1, 1, 0);
      client->send_key(0x62, true);
      std::lock_guard lock(m);
      sent = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return sent; })) << "the input waited for the decode";
    lock.unlock();
    busy.unlock();
  }
  client->send_key(0x63, true);
  const Bytes want{4, 1, 0, 0, 0, 0, 0, 0x61, 5, 0, 0, 1, 0, 1, 4, 1, 0, 0, 0, 0, 0, 0x62,
                   4, 1, 0, 0, 0, 0, 0, 0x63};
  EXPECT_TRUE(eventually([&] {
    const Bytes got = server.received();
    return std::search(got.begin(), got.end(), want.begin(), want.end()) != got.end();
  }));
  client->close();
}

// A server that stopped reading: input keeps coming, bytes wait, and the
// write time-out ends the connection; the close after it is quick.
TEST(RfbClientLoopback, AServerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  LoopbackServer server(false);
  RfbConfig config({HostPort{"127.0.0.1", server.port()}});
  config.write_timeout = 500ms;
  auto client = RfbClient::connect(config);
  ASSERT_TRUE(client) << client.error().text();
  std::optional<RfbEvent> last;
  auto ended = [&](std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto ev = client->events.recv_timeout(std::max(left, 0ms));
      if (!ev) return false;
      if (ev->is<RfbEvent::Disconnected>()) {
        last = std::move(*ev);
        return true;
      }
    }
  };
  for (int i = 0; i < 400 && !last; ++i) {
    client->send_clipboard(std::string(64 * 1024, 'x'));
    client->send_pointer(static_cast<uint32_t>(i % 4), 1, 0);
    ended(20ms);
  }
  if (!last) ended(60s);
  ASSERT_TRUE(last);
  const auto& error = last->get_if<RfbEvent::Disconnected>()->error;
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RfbError(RfbError::ConnectFailed{RfbConnectError::NotResponding{}})) << error->text();
  const auto start = std::chrono::steady_clock::now();
  client->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Nobody listening: the refusal comes back as such, on every system.
TEST(RfbClientLoopback, RefusedConnectSaysSo) {
  uint16_t port = 0;
  {
    LoopbackServer unused;  // a port that was free a moment ago
    port = unused.port();
    auto probe = net::Socket::open(net::SocketAddress::Family::V4, net::Socket::Type::Stream);
    ASSERT_TRUE(probe);
    ASSERT_FALSE(probe->connect(net::SocketAddress::v4({127, 0, 0, 1}, port)));  // lets the server thread end
  }
  RfbConfig config({HostPort{"127.0.0.1", port}});
  config.connect_timeout = 30s;
  auto client = RfbClient::connect(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), RfbError(RfbError::ConnectFailed{RfbConnectError::Refused{}})) << client.error().text();
}

}  // namespace
}  // namespace vt::rfb
