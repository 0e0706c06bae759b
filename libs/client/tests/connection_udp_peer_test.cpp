// The handshake and pairing over real UDP sockets on loopback: the client's
// connection on a socket connected to the address `resolve_endpoint` gave,
// the Selka test host on a socket of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vt/base/clock.h"
#include "vt/client/connection.h"
#include "vt/client/host_resolve.h"
#include "vt/client/memory_trust_store.h"
#include "vt/selka_host/host_handshake.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;

// Owns one socket descriptor and closes it when destroyed; copying is deleted so a descriptor is
// never closed twice, and a negative value (a failed `socket` call) is never closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Polls the one descriptor for input; a timeout or a poll error both give false.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Reads one datagram without blocking into a 2048-byte buffer and trims it to the received length;
// returns nullopt when nothing is queued or on error, which is what ends the drain loops in
// `pump`. The sender's address is filled only when `from` is given.
std::optional<std::vector<uint8_t>> receive(int fd, sockaddr_storage* from = nullptr) {
  std::vector<uint8_t> buf(2048);
  socklen_t len = sizeof(sockaddr_storage);
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from),
                         from ? &len : nullptr);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Wires a `Connection` and a `HostHandshake` together over two loopback sockets; the host socket
// is bound first, so that its kernel-chosen port is known before the client resolves the address
// text.
class UdpLink {
 public:
  UdpLink(const std::string& host_ip, selka_host::HostOptions options, ConnectionParams params)
      : host(std::move(options)) {
    // The host: a socket on an ephemeral loopback port.
    const bool v6 = host_ip.find(':') != std::string::npos;
    // Port 0 lets the kernel pick the port; an IPv6 literal is bracketed so its colons are not
    // read as the port separator, e.g. "[::1]:0".
    auto bind_to = resolve_endpoint(v6 ? "[" + host_ip + "]:0" : host_ip + ":0");
    EXPECT_TRUE(bind_to && !bind_to->empty());
    sockaddr_storage ss{};
    socklen_t len = (*bind_to)[0].to_sockaddr(ss);
    host_fd = std::make_unique<Fd>(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(host_fd->fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // Reset to the buffer's full size, because `getsockname` reads `len` as the capacity it may
    // fill.
    len = sizeof ss;
    ::getsockname(host_fd->fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Carries the port the kernel chose, which the client's address text is built from.
    auto bound = net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_TRUE(bound);

    // The client: resolve the host's address text, connect a socket to it.
    std::string text = v6 ? "[" + host_ip + "]:" + std::to_string(bound->port())
                          : host_ip + ":" + std::to_string(bound->port());
    auto resolved = resolve_endpoint(text);
    EXPECT_TRUE(resolved && resolved->size() == 1u);
    peer = (*resolved)[0];
    len = peer.to_sockaddr(ss);
    client_fd = std::make_unique<Fd>(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A connected socket lets the client use plain `send` and receive only datagrams from the
    // host's address.
    EXPECT_EQ(::connect(client_fd->fd, reinterpret_cast<sockaddr*>(&ss), len), 0);

    params.peer_addr = peer;
    conn = std::make_unique<Connection>(std::move(params), clock.now());
  }

  // Moves datagrams both ways until nothing has moved for 50 ms.
  void pump() {
    // Any round that moves a datagram resets `idle` to 0.
    for (int idle = 0; idle < 5;) {
      bool moved = false;
      for (const auto& d : conn->take_datagrams()) {
        ASSERT_EQ(::send(client_fd->fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
        moved = true;
      }
      if (readable(host_fd->fd, 5)) {
        sockaddr_storage from{};
        while (auto d = receive(host_fd->fd, &from)) {
          // The host has no connected peer, so the client's source address is kept for
          // `host_send`; the host's replies are sent at once.
          client_addr = from;
          for (const auto& answer : host.receive(*d)) host_send(answer);
          moved = true;
        }
      }
      if (readable(client_fd->fd, 5)) {
        while (auto d = receive(client_fd->fd)) {
          conn->handle_datagram(*d, clock.now());
          moved = true;
        }
      }
      auto e = conn->take_events();
      // Events accumulate across calls, so later checks see the whole history.
      for (auto& ev : e) events.push_back(session_event_name(ev));
      idle = moved ? 0 : idle + 1;
    }
  }

  void host_send(const proto::Bytes& d) {
    // `sendto` needs the exact address length for the family stored in `client_addr`.
    socklen_t len = client_addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(::sendto(host_fd->fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_addr), len),
              static_cast<ssize_t>(d.size()));
  }

  base::SessionClock clock;
  selka_host::HostHandshake host;
  std::unique_ptr<Fd> host_fd;
  std::unique_ptr<Fd> client_fd;
  sockaddr_storage client_addr{};
  net::SocketAddress peer;
  std::unique_ptr<Connection> conn;
  std::vector<std::string> events;
};

TEST(ConnectionUdp, PairsAndEstablishesOverLoopback) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto client_id = crypto::generate_keypair();
    auto host_id = crypto::generate_keypair();
    ASSERT_TRUE(client_id && host_id);
    auto store = std::make_shared<MemoryTrustStore>();

    selka_host::HostOptions options;
    options.identity = *host_id;
    ConnectionParams params;
    params.device_name = "Loopback PC";
    params.host_name = "Loopback Mac";
    params.trust_store = store;
    params.identity = *client_id;
    params.pinned_host_key = host_id->public_key;

    // Skip IPv6 where the namespace has no ::1.
    if (std::string(ip) == "::1") {
      // Binding a throwaway socket to ::1 shows whether IPv6 loopback exists here.
      int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bool ok = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (probe >= 0) ::close(probe);
      if (!ok) continue;
    }

    UdpLink link(ip, options, params);
    link.pump();
    // After the first exchange the client stops at the pairing code and waits for an answer.
    ASSERT_EQ(link.events, (std::vector<std::string>{"HostReached", "PairingCode"}));
    EXPECT_EQ(link.host.hello()->device_name, "Loopback PC");

    // Both sides accept: the client's answer goes through its connection, and the host's answer is
    // sent directly to the recorded client address before pumping again.
    link.conn->answer_pairing(true, link.clock.now());
    link.host_send(*link.host.pairing_answer(true));
    link.pump();
    EXPECT_EQ(link.events, (std::vector<std::string>{"HostReached", "PairingCode", "HostKey", "PairingResult"}));
    EXPECT_TRUE(link.conn->live());
    EXPECT_TRUE(store->is_trusted(host_id->public_key));
    // Only the messages the host received after pairing are counted here.
    ASSERT_EQ(link.host.messages().size(), 2u);  // StreamSetup, EnableAudio
    EXPECT_TRUE(std::holds_alternative<proto::StreamSetup>(link.host.messages()[0]));
  }
}

}  // namespace
}  // namespace vt::client
