// `RfbClient` against a scripted server on loopback inside the test process,
// so that it runs on every system (also under Wine): the connect, the
// handshake, an update applied by the reader thread, input reaching the
// server, and a close that ends the reader at once and reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/client_support.h"
#include "support/session_support.h"
#include "vt/net/socket.h"
#include "vt/rfb/client.h"

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Wire;

// How the scripted server goes on after the handshake.
enum class Server : uint8_t {
  Updates,       // sends one update, then keeps what the client sends
  Silent,        // sends nothing more, keeps what the client sends
  StopsReading,  // sends one update, then never reads again and holds the connection
};

// Accepts one client, sends the handshake (3.8, no security) and, unless
// silent, one update of white pixels; then keeps what the client sends until
// it closes (or stops reading).
class LoopbackServer {
 public:
  explicit LoopbackServer(Server mode = Server::Updates) : mode_(mode) {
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
    Wire wire;
    wire.raw(testing::handshake_38(4, 2));
    if (mode_ != Server::Silent) wire.update(1).rect(0, 0, 4, 2, 0).raw(Bytes(4 * 2 * 4, 0xFF));
    const Bytes out = wire;
    for (std::span<const uint8_t> left(out); !left.empty();) {
      auto n = client->send(left);
      if (!n) return;
      left = left.subspan(*n);
    }
    if (mode_ == Server::StopsReading) {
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

  const Server mode_;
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
  auto client = connect_client(config);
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
  auto client = connect_client(RfbConfig({HostPort{"127.0.0.1", server.port()}}));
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

// Input queued while the session lock is taken stays bounded: pointer moves
// with the same buttons merge into the last one queued (a button change does
// not), and an owner that fills the queue waits for the lock instead of
// queueing more. No key is lost and the order holds.
TEST(RfbClientLoopback, QueuedInputIsBoundedAndKeepsEveryKey) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  auto client = connect_client(RfbConfig({HostPort{"127.0.0.1", server.port()}}));
  ASSERT_TRUE(client) << client.error().text();
  auto& shared = *client->shared;
  auto queued = [&] {
    std::lock_guard lock(shared.input_mutex);
    return shared.input_queue.size();
  };
  constexpr uint32_t kKeys = RfbShared::kInputQueueCap + 40;
  std::atomic<bool> done{false};
  std::unique_lock busy(shared.session_mutex);  // as the reader holds it while decoding
  for (uint32_t i = 0; i < 1000; ++i) client->send_pointer(i % 4, 1, 0);
  client->send_pointer(2, 2, 1);
  client->send_pointer(3, 1, 1);
  EXPECT_EQ(queued(), 2u);
  std::jthread owner([&] {
    for (uint32_t i = 0; i < kKeys; ++i) client->send_key(0x100 + i, true);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return queued() >= RfbShared::kInputQueueCap; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "the owner queued past the cap";
  EXPECT_EQ(queued(), RfbShared::kInputQueueCap);
  busy.unlock();
  owner.join();
  Wire want;
  want.u8(5).u8(0).u16(3).u16(1).u8(5).u8(1).u16(3).u16(1);
  for (uint32_t i = 0; i < kKeys; ++i) want.u8(4).u8(1).u16(0).u32(0x100 + i);
  const Bytes w = want;
  EXPECT_TRUE(eventually([&] {
    const Bytes got = server.received();
    return std::search(got.begin(), got.end(), w.begin(), w.end()) != got.end();
  })) << "input lost or out of order";
  client->close();
}

// Input the owner sends while the reader holds the session lock goes out
// without waiting for the server to send anything: here the reader's first
// hold is held open while a key is sent, and the server stays silent.
TEST(RfbClientLoopback, InputDuringTheReadersHoldReachesASilentServer) {
  LoopbackServer server(Server::Silent);
  ASSERT_NE(server.port(), 0);
  auto [tx, rx] = base::channel<RfbEvent>();
  auto client = RfbClient::connect(RfbConfig({HostPort{"127.0.0.1", server.port()}}),
                                   [tx = std::move(tx)](RfbEvent ev) { tx.send(std::move(ev)); });
  ASSERT_TRUE(client) << client.error().text();
  // A mutex and condition variable, not std::latch: the MinGW C++ library's
  // atomic waits (which std::latch uses) can miss their wake-up for good.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void count_down() {
      std::lock_guard lock(mutex);
      open = true;
      cv.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return open; });
    }
  } held, sent;
  client->shared->on_first_hold = [&] {
    held.count_down();
    sent.wait();
  };
  ASSERT_TRUE(client->start());
  held.wait();
  client->send_key(0x61, true);  // the session lock is taken: the key is queued
  sent.count_down();
  const Bytes key{4, 1, 0, 0, 0, 0, 0, 0x61};
  EXPECT_TRUE(eventually([&] {
    const Bytes got = server.received();
    return std::search(got.begin(), got.end(), key.begin(), key.end()) != got.end();
  })) << "the key waited for the server";
  client->close();
}

// A server that stopped reading: input keeps coming, bytes wait, and the
// write time-out ends the connection; the close after it is quick.
TEST(RfbClientLoopback, AServerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  LoopbackServer server(Server::StopsReading);
  RfbConfig config({HostPort{"127.0.0.1", server.port()}});
  config.write_timeout = 500ms;
  auto client = connect_client(config);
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
  auto client = connect_client(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), RfbError(RfbError::ConnectFailed{RfbConnectError::Refused{}})) << client.error().text();
}

}  // namespace
}  // namespace vt::rfb
