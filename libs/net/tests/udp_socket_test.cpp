// UDP sockets over loopback, IPv4 and IPv6: connected to one peer, timeouts,
// empty datagrams, datagrams larger than the receive buffer dropped whole
// rather than cut and handed on, the enlarged receive buffer and the count of
// datagrams the system dropped.
#include "vt/net/udp_socket.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "vt/testing/udp_drops.h"

namespace vt::net {
namespace {

// An unconnected socket bound to a loopback address: the far end.
class Peer {
 public:
  explicit Peer(bool v6) {
    if (auto s = UdpSocket::bind_to(loopback(v6))) {
      socket_ = *s;
      socket_->set_receive_timeout(std::chrono::seconds(1));
      address_ = socket_->local_address();
    }
  }
  bool ok() const { return socket_ != nullptr; }
  const SocketAddress& address() const { return address_; }

  void send_to(const SocketAddress& to, std::size_t size, uint8_t fill) {
    std::vector<uint8_t> data(size, fill);
    socket_->send_to(data, to);
  }
  // One datagram (waits up to 1 s), with its source.
  std::optional<std::pair<std::vector<uint8_t>, SocketAddress>> receive() {
    std::vector<uint8_t> buf(65536);
    auto r = socket_->receive(buf);
    if (r.status != UdpSocket::RecvStatus::Datagram) return std::nullopt;
    buf.resize(r.size);
    return std::pair{buf, r.from};
  }

 private:
  std::shared_ptr<UdpSocket> socket_;
  SocketAddress address_;
};

class UdpSocketTest : public ::testing::TestWithParam<bool> {};

TEST_P(UdpSocketTest, SendsToAndHearsOnlyItsPeer) {
  Peer peer(GetParam());
  Peer stranger(GetParam());
  ASSERT_TRUE(peer.ok() && stranger.ok());
  auto socket = UdpSocket::connect_to(peer.address());
  ASSERT_TRUE(socket) << socket.error();
  auto& s = **socket;
  EXPECT_EQ(s.local_address().family(), peer.address().family());
  EXPECT_NE(s.local_address().port(), 0);
  s.set_receive_timeout(std::chrono::milliseconds(200));

  std::vector<uint8_t> hello{'S', 'E', 2, 1};
  ASSERT_TRUE(s.send(hello));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hello);
  EXPECT_EQ(got->second.port(), s.local_address().port());

  // A datagram from another address never reaches a connected socket.
  stranger.send_to(s.local_address(), 10, 0x11);
  peer.send_to(s.local_address(), 0, 0);  // empty datagram
  peer.send_to(s.local_address(), 100, 0x22);
  std::vector<uint8_t> buf(kReceiveBufferBytes);
  auto r = s.receive(buf);
  EXPECT_EQ(r.status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(r.size, 0u);
  r = s.receive(buf);
  ASSERT_EQ(r.status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(buf[0], 0x22);
  auto start = std::chrono::steady_clock::now();
  r = s.receive(buf);
  EXPECT_EQ(r.status, UdpSocket::RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_P(UdpSocketTest, LargerThanTheBufferIsDroppedWhole) {
  Peer peer(GetParam());
  ASSERT_TRUE(peer.ok());
  auto socket = UdpSocket::connect_to(peer.address());
  ASSERT_TRUE(socket);
  auto& s = **socket;
  s.set_receive_timeout(std::chrono::milliseconds(200));
  peer.send_to(s.local_address(), kReceiveBufferBytes + 1, 0x33);
  peer.send_to(s.local_address(), kReceiveBufferBytes, 0x44);  // exactly fits
  peer.send_to(s.local_address(), 5000, 0x55);
  peer.send_to(s.local_address(), 7, 0x66);
  std::vector<uint8_t> buf(kReceiveBufferBytes);
  auto r = s.receive(buf);
  EXPECT_EQ(r.status, UdpSocket::RecvStatus::Oversized);
  r = s.receive(buf);
  ASSERT_EQ(r.status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(r.size, kReceiveBufferBytes);
  EXPECT_EQ(buf.back(), 0x44);
  r = s.receive(buf);
  EXPECT_EQ(r.status, UdpSocket::RecvStatus::Oversized);
  r = s.receive(buf);
  ASSERT_EQ(r.status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(r.size, 7u);
  EXPECT_EQ(buf[0], 0x66);
}

TEST(UdpSocket, RefusesADatagramOfTwoGigabytesOrMore) {
  Peer peer(false);
  ASSERT_TRUE(peer.ok());
  auto socket = UdpSocket::connect_to(peer.address());
  ASSERT_TRUE(socket);
  // Never touched: the size check comes first.
  std::span<const uint8_t> huge(reinterpret_cast<const uint8_t*>(&peer), std::size_t{1} << 31);
  EXPECT_FALSE((*socket)->send(huge));
}

// The system grants the large receive buffer (beyond its usual limit when the
// process may exceed it), and reports the datagrams it still had to drop: a
// socket that reads nothing while a flood arrives sees the same count that the
// kernel's socket table shows for it.
TEST_P(UdpSocketTest, LargeReceiveBufferAndDropCount) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports no count of dropped datagrams and has no socket table to compare with";
#else
  Peer peer(GetParam());
  ASSERT_TRUE(peer.ok());
  auto socket = UdpSocket::connect_to(peer.address());
  ASSERT_TRUE(socket);
  auto& s = **socket;
  std::ifstream limit_file("/proc/sys/net/core/rmem_max");
  int limit = 0;
  limit_file >> limit;
  int expected = ::geteuid() == 0 ? kSocketReceiveBufferRequest : std::min(limit, kSocketReceiveBufferRequest);
  // The system reports twice what it granted (its bookkeeping included).
  EXPECT_GE(s.receive_buffer_bytes(), expected);
  EXPECT_EQ(s.dropped_datagrams(), 0u);

  // Far more than the buffer holds: the system keeps a full page or more per datagram.
  const std::size_t flood = static_cast<std::size_t>(s.receive_buffer_bytes()) / 1024 + 2000;
  for (std::size_t i = 0; i < flood; ++i) peer.send_to(s.local_address(), 1200, 0x77);
  uint64_t listed = testing::udp_drops_at(s.local_address().port());
  EXPECT_GT(listed, 0u);
  s.set_receive_timeout(std::chrono::milliseconds(200));
  std::vector<uint8_t> buf(kReceiveBufferBytes);
  std::size_t received = 0;
  while (s.receive(buf).status == UdpSocket::RecvStatus::Datagram) ++received;
  EXPECT_GT(received, 0u);
  // The count comes with each datagram as it stood when that one was queued:
  // one sent after the flood carries every drop.
  peer.send_to(s.local_address(), 10, 0x78);
  ASSERT_EQ(s.receive(buf).status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(s.dropped_datagrams(), listed);
  EXPECT_LE(received + listed, flood);
#endif
}

// A megabyte in one burst of 1200-byte datagrams (a file sent next to a video
// stream) waits whole in the socket while the receiver reads nothing; a socket
// with the system's default buffer loses most of it.
TEST_P(UdpSocketTest, HoldsAMegabyteBurstUnread) {
  Peer peer(GetParam());
  ASSERT_TRUE(peer.ok());
  auto socket = UdpSocket::connect_to(peer.address());
  ASSERT_TRUE(socket);
  auto& s = **socket;
  if (s.receive_buffer_bytes() < kSocketReceiveBufferRequest)
    GTEST_SKIP() << "the system grants only " << s.receive_buffer_bytes() << " bytes of socket buffer";
  constexpr std::size_t kBurst = 1'000'000 / 1200 + 1;
  for (std::size_t i = 0; i < kBurst; ++i) peer.send_to(s.local_address(), 1200, static_cast<uint8_t>(i));
#ifndef _WIN32
  EXPECT_EQ(testing::udp_drops_at(s.local_address().port()), 0u);
#endif
  s.set_receive_timeout(std::chrono::milliseconds(200));
  std::vector<uint8_t> buf(kReceiveBufferBytes);
  std::size_t received = 0;
  while (s.receive(buf).status == UdpSocket::RecvStatus::Datagram) ++received;
  EXPECT_EQ(received, kBurst);
  EXPECT_EQ(s.dropped_datagrams(), 0u);

#ifndef _WIN32
  // The same burst to a plain socket with the system's default buffer, for
  // comparison (reported, not checked: it depends on the system's settings).
  auto plain = Socket::open(loopback(GetParam()).family(), Socket::Type::Datagram);
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->bind(loopback(GetParam())));
  auto plain_address = *plain->local_address();
  for (std::size_t i = 0; i < kBurst; ++i) peer.send_to(plain_address, 1200, static_cast<uint8_t>(i));
  RecordProperty("default_buffer_drops", std::to_string(testing::udp_drops_at(plain_address.port())));
#endif
}

// An unconnected socket hears every sender and names it; broadcast can be allowed.
TEST_P(UdpSocketTest, BoundSocketHearsEveryoneAndNamesTheSender) {
  auto socket = UdpSocket::bind_to(loopback(GetParam()));
  ASSERT_TRUE(socket) << socket.error();
  auto& s = **socket;
  EXPECT_EQ(s.peer(), SocketAddress{});
  EXPECT_TRUE(s.set_broadcast(true));
  s.set_receive_timeout(std::chrono::seconds(2));
  Peer a(GetParam()), b(GetParam());
  a.send_to(s.local_address(), 3, 1);
  b.send_to(s.local_address(), 4, 2);
  std::vector<uint8_t> buf(64);
  auto r = s.receive(buf);
  ASSERT_EQ(r.status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(r.from, a.address());
  r = s.receive(buf);
  ASSERT_EQ(r.status, UdpSocket::RecvStatus::Datagram);
  EXPECT_EQ(r.from, b.address());
  std::vector<uint8_t> reply{9, 9};
  ASSERT_TRUE(s.send_to(reply, b.address()));
  auto got = b.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, reply);
  EXPECT_EQ(got->second, s.local_address());
}

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace vt::net
