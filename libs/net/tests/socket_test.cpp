// The socket owner, the meaning of socket errors, waiting on several sockets
// and waking such a wait from another thread.
#include "vt/net/socket.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What this library reports for each condition is recognised as that
// condition and no other, and is of the system category.
TEST(Socket, EveryConditionHasTheSystemsCodeAndOnlyItsOwnMeaning) {
  const SocketError all[] = {SocketError::WouldBlock,      SocketError::Interrupted,     SocketError::InProgress,
                             SocketError::TimedOut,        SocketError::Canceled,        SocketError::Refused,
                             SocketError::HostUnreachable, SocketError::NetworkUnreachable, SocketError::NetworkDown,
                             SocketError::Reset,           SocketError::Aborted,         SocketError::NotConnected,
                             SocketError::Shutdown,        SocketError::MessageTooLong};
  for (SocketError e : all) {
    const auto code = system_socket_error(e);
    SCOPED_TRACE(code.message());
    EXPECT_EQ(code.category(), std::system_category());
    EXPECT_EQ(code, e);
    for (SocketError other : all) {
      if (other != e) {
        EXPECT_NE(code, other) << static_cast<int>(other);
      }
    }
  }
  // Errno values of the generic category mean the same on every system.
  EXPECT_EQ(std::make_error_code(std::errc::connection_refused), SocketError::Refused);
  EXPECT_EQ(std::make_error_code(std::errc::resource_unavailable_try_again), SocketError::WouldBlock);
  EXPECT_NE(std::make_error_code(std::errc::no_such_file_or_directory), SocketError::Refused);
}

TEST(Socket, OwnsAndClosesItsSocket) {
  Socket empty;
  EXPECT_FALSE(empty);
  auto s = Socket::open(SocketAddress::Family::V4, Socket::Type::Datagram);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_FALSE(s->bind(loopback(false)));
  const auto at = s->local_address();
  ASSERT_TRUE(at);
  Socket moved = std::move(*s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(moved.local_address(), at);
  // Once closed, its port is free again for a new socket.
  moved.reset();
  auto again = Socket::open(SocketAddress::Family::V4, Socket::Type::Datagram);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->bind(*at));
}

// A non-blocking receive with nothing there says so at once; a poll waits
// for its time limit, sees a datagram arrive, and a wake-up from another
// thread ends a wait without a limit.
TEST(Socket, PollSeesDataAndWakeUps) {
  auto a = Socket::open(SocketAddress::Family::V4, Socket::Type::Datagram);
  auto b = Socket::open(SocketAddress::Family::V4, Socket::Type::Datagram);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->bind(loopback(false)));
  ASSERT_FALSE(b->bind(loopback(false)));
  ASSERT_FALSE(b->connect(*a->local_address()));
  ASSERT_FALSE(a->set_nonblocking(true));
  uint8_t buf[16];
  auto none = a->receive(buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SocketError::WouldBlock) << none.error().message();

  auto wake = Wake::open();
  ASSERT_TRUE(wake) << wake.error().message();
  PollItem items[2] = {{.socket = a->get(), .want_read = true}, {.socket = wake->pollable(), .want_read = true}};
  auto start = Clock::now();
  auto ready = poll_sockets(items, 200ms);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 0u);
  EXPECT_GE(Clock::now() - start, 150ms);

  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(b->send(hello), 2u);
  ready = poll_sockets(items, 60s);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(items[0].readable);
  EXPECT_FALSE(items[1].readable);
  EXPECT_EQ(a->receive(buf), 2u);

  for (int round = 0; round < 2; ++round) {
    std::jthread waker([&] {
      std::this_thread::sleep_for(100ms);
      wake->notify();
      wake->notify();
    });
    ready = poll_sockets(items, -1ms);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(items[0].readable);
    EXPECT_TRUE(items[1].readable);
    waker.join();
    wake->drain();
    // Drained: the next wait sees nothing.
    ready = poll_sockets(items, 0ms);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, 0u);
  }
}

// A shut-down connection ends a receive waiting on it: the peer sees the
// end of the stream.
TEST(Socket, ListenAcceptAndShutdown) {
  auto listener = Socket::open(SocketAddress::Family::V4, Socket::Type::Stream);
  ASSERT_TRUE(listener);
  ASSERT_FALSE(listener->bind(loopback(false)));
  ASSERT_FALSE(listener->listen(4));
  auto client = Socket::open(SocketAddress::Family::V4, Socket::Type::Stream);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->connect(*listener->local_address()));
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->peer_address(), client->local_address());
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(client->send(bytes), 3u);
  uint8_t buf[8];
  ASSERT_EQ(server->receive(buf), 3u);
  client->shutdown();
  EXPECT_EQ(server->receive(buf), 0u);
}

}  // namespace
}  // namespace vt::net
