// The host probe against the Selka test host program on loopback.
#include "vt/client/host_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/selka_host_process.h"
#include "vt/client/memory_trust_store.h"
#include "vt/proto/handshake.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using testing::key_arg;
using testing::SelkaHostProcess;
using testing::test_key;

// Three distinct fixed keys: the probing client's, the one the probe expects from the host, and
// another one a host may present instead.
const crypto::KeyPair kProbeClientKey = test_key(11);
const crypto::KeyPair kProbeHostKey = test_key(12);
const crypto::KeyPair kProbeOtherKey = test_key(13);

// Gives a fresh in-memory store holding only `key`, so a size still equal to 1 after a probe shows
// the probe wrote nothing to it.
std::shared_ptr<MemoryTrustStore> trusting(const proto::Key32& key) {
  auto t = std::make_shared<MemoryTrustStore>();
  t->trust(key, "Host");
  return t;
}

// The probe's result with the steady-clock time it took, so a test can tell a probe ended by the
// host's answer from one ended by its time limit.
struct Timed {
  std::optional<net::SocketAddress> result;
  std::chrono::steady_clock::duration took;
};

// Always probes as kProbeClientKey; by default it expects kProbeHostKey and allows 2 s.
Timed probe(const std::string& address, std::shared_ptr<crypto::TrustStore> trust, std::chrono::milliseconds timeout = 2000ms,
            const proto::Key32& expected = kProbeHostKey.public_key) {
  auto start = std::chrono::steady_clock::now();
  auto r = probe_host(address, expected, kProbeClientKey, std::move(trust), timeout);
  return {r, std::chrono::steady_clock::now() - start};
}

// The parameter picks the loopback family: true binds the host to ::1 and expects an IPv6 address
// back, false binds 127.0.0.1.
class ProbeFamilies : public ::testing::TestWithParam<bool> {};

TEST_P(ProbeFamilies, AKnownPairedHostWithTheExpectedKeyAnswers) {
  const bool v6 = GetParam();
  SelkaHostProcess host({"--bind", v6 ? "::1" : "127.0.0.1", "--key", key_arg(kProbeHostKey)});
  ASSERT_TRUE(host.running());
  auto trust = trusting(kProbeHostKey.public_key);
  // A long limit: the answer, not the limit, ends the probe, also on a loaded machine.
  auto r = probe(host.endpoint(), trust, 60s);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->port(), host.port());
  EXPECT_EQ(r.result->is_v6(), v6);
  // Half the 60 s limit: only an answer ends the probe this early.
  EXPECT_LT(r.took, 30s);
  EXPECT_TRUE(host.wait_for_line("goodbye ", 60s)) << "the host was not told goodbye";
  EXPECT_EQ(trust->size(), 1u);  // nothing written
}

INSTANTIATE_TEST_SUITE_P(Loopback, ProbeFamilies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(HostProbe, HostsItCannotAcceptGiveNoneAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool trusted;
  };
  // Each case gives the host's arguments and whether the client's store trusts the expected key;
  // every one must fail on the host's answer.
  std::vector<Case> cases{
      {"another key", {"--key", key_arg(kProbeOtherKey)}, true},
      {"not paired on the host", {"--key", key_arg(kProbeHostKey), "--unpaired"}, true},
      {"not in the trust store", {"--key", key_arg(kProbeHostKey)}, false},
      {"refused", {"--key", key_arg(kProbeHostKey), "--refuse", "0"}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // Every case listens on IPv4 loopback, ahead of its own arguments.
    args.insert(args.begin(), {"--bind", "127.0.0.1"});
    SelkaHostProcess host(args);
    ASSERT_TRUE(host.running());
    auto trust = c.trusted ? trusting(kProbeHostKey.public_key) : std::make_shared<MemoryTrustStore>();
    auto r = probe(host.endpoint(), trust, 60s);
    EXPECT_FALSE(r.result);
    EXPECT_LT(r.took, 30s) << "it should fail on the host's answer, not the time limit";
    EXPECT_TRUE(host.lines_with("established ").empty()) << "a probe never pairs or streams";
  }
}

TEST(HostProbe, ASilentHostGivesNoneAtTheTimeLimit) {
  // A plain UDP socket with port 0 gets a free loopback port and never answers, so whatever the
  // probe sends queues on it unread.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  auto r = probe(fmt::format("127.0.0.1:{}", ntohs(in.sin_port)), trusting(kProbeHostKey.public_key), 700ms);
  EXPECT_FALSE(r.result);
  // 50 ms of slack below the 700 ms limit for timer granularity.
  EXPECT_GE(r.took, 650ms);
  EXPECT_LT(r.took, 5s) << "it should give up at the limit, not long after";
  // Hello went out and was repeated about every 300 ms.
  int hellos = 0;
  std::vector<uint8_t> buf(4096);
  while (true) {
    // MSG_DONTWAIT drains only what has already queued; the first failing receive ends the loop.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    auto p = proto::decode_handshake_packet(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    // Only datagrams that decode as a Hello are counted; anything else adds 0.
    hellos += p && std::holds_alternative<proto::Hello>(*p);
  }
  ::close(fd);
  // At about 300 ms apart within 700 ms, sends at 0, 300 and 600 ms give 3; the bounds leave one
  // either way for timing.
  EXPECT_GE(hellos, 2);
  EXPECT_LE(hellos, 4);
}

TEST(HostProbe, AnAddressThatDoesNotResolveGivesNoneAtOnce) {
  // a long limit: giving up at once, not at the limit, is what shows
  auto r = probe("", trusting(kProbeHostKey.public_key), 30000ms);
  EXPECT_FALSE(r.result);
  EXPECT_LT(r.took, 15000ms);
}

}  // namespace
}  // namespace vt::client
