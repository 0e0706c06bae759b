// The session's UDP socket over loopback, IPv4 and IPv6: connected to one
// peer, timeouts, empty datagrams, and datagrams larger than the receive
// buffer dropped whole rather than cut and handed on.
#include "vt/client/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_udp.h"

namespace vt::client {
namespace {

// A plain UDP socket bound to a loopback address: the far end.
class Peer {
 public:
  // socket_ is declared before fd_, so it is constructed first and fd() is read from an already
  // built socket whichever order the initialiser list is written in.
  explicit Peer(bool v6) : socket_(v6), fd_(socket_.fd()) {}
  bool ok() const { return socket_.ok(); }
  const SocketAddress& address() const { return socket_.address(); }

  void send_to(const SocketAddress& to, std::size_t size, uint8_t fill) {
    std::vector<uint8_t> data(size, fill);
    sockaddr_storage ss{};
    // to_sockaddr fills the storage for the address's own family and returns the matching length,
    // so the same call sends to IPv4 and IPv6 peers.
    socklen_t len = to.to_sockaddr(ss);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // One datagram (waits up to 1 s), with its source.
  std::optional<std::pair<std::vector<uint8_t>, SocketAddress>> receive() {
    // The one second receive timeout makes recvfrom fail instead of blocking forever when nothing
    // arrives, and receive then returns nullopt.
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 65536 bytes exceeds any UDP payload, so the peer never sees a datagram cut short.
    std::vector<uint8_t> buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{buf, *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len)};
  }

 private:
  testing::LoopbackUdp socket_;
  int fd_ = -1;
};

// The parameter picks the address family: false runs over IPv4, true over IPv6.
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
  // This timeout bounds the final receive below, which must wait at least 150 ms, leaving 50 ms of
  // slack for timer granularity.
  s.set_receive_timeout(std::chrono::milliseconds(200));

  std::vector<uint8_t> hello{'S', 'E', 2, 1};
  ASSERT_TRUE(s.send(hello));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hello);
  // The source port the peer sees equals the socket's local port, so the socket sent from the
  // address it reports.
  EXPECT_EQ(got->second.port(), s.local_address().port());

  // A datagram from another address never reaches a connected socket.
  stranger.send_to(s.local_address(), 10, 0x11);
  // The stranger's datagram is sent first, so the first receive returning size 0 shows both that
  // it was filtered out and that an empty datagram counts as a Datagram rather than a timeout.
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
  // Expected results: one byte over is Oversized, exactly equal fits, 5000 is Oversized (so the
  // test relies on kReceiveBufferBytes being below 5000), and 7 fits; each Oversized datagram is
  // consumed without disturbing the next.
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
  // The last byte being 0x44 shows an exact-fit datagram is delivered in full, not one byte short.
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

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace vt::client
