// Host sessions end to end: a real session thread against the Selka test host
// program on 127.0.0.1 and ::1 (inside the test's network namespace). The
// timings of the race, the hold and the retry cycle are tested on a simulated
// clock (session_core_test.cpp); here the real threads, sockets and resolver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gated_sink.h"
#include "support/loopback_udp.h"
#include "support/fixed_identity.h"
#include "support/selka_host_process.h"
#include "vt/base/files.h"
#include "vt/client/memory_trust_store.h"
#include "vt/client/session.h"
#include "vt/net/host_address.h"
#include "vt/net/udp_socket.h"
#include "../src/session_thread.h"
#include "vt/proto/handshake.h"
#include "vt/stream_fixtures/opus_tone.h"
#include "vt/testing/temp_dir.h"
#include "vt/testing/udp_drops.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using testing::key_arg;
using testing::FixedIdentity;
using testing::SelkaHostProcess;
using testing::test_key;

const crypto::KeyPair kClientKey = test_key(1);
const crypto::KeyPair kHostKey = test_key(2);
const crypto::KeyPair kOtherHostKey = test_key(3);

// A UDP socket on a loopback address that hears everything and never answers.
class SilentHost {
 public:
  explicit SilentHost(bool v6) : socket_(v6), fd_(socket_.fd()), port_(socket_.port()) {
    endpoint_ = v6 ? fmt::format("[::1]:{}", port_) : fmt::format("127.0.0.1:{}", port_);
  }
  const std::string& endpoint() const { return endpoint_; }
  // Datagrams that arrived so far.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(4096);
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  testing::LoopbackUdp socket_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string endpoint_;
};

struct Session {
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<SessionHandle> handle;
  std::vector<SessionEvent> events;

  // Receives until an event of kind T arrives (true) or the time is up / the session closed.
  template <typename T>
  const T* wait_for(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t from = events.size();
    while (true) {
      for (std::size_t i = from; i < events.size(); ++i)
        if (auto* e = events[i].get_if<T>()) return e;
      from = events.size();
      if (!events.empty() && events.back().is<SessionEvent::Closed>()) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      auto e = handle->recv_event(left);
      if (e) events.push_back(std::move(*e));
    }
  }
  // Receives every remaining event: up to `Closed`, then checks that nothing follows it.
  std::optional<SessionError> until_closed(std::chrono::milliseconds timeout) {
    auto* closed = wait_for<SessionEvent::Closed>(timeout);
    if (!closed) return std::nullopt;
    auto error = closed->error;
    auto after = handle->recv_event(300ms);
    EXPECT_FALSE(after) << "an event after Closed: " << session_event_name(*after);
    return error;
  }
  int count_closed() const {
    int n = 0;
    for (const auto& e : events) n += e.is<SessionEvent::Closed>();
    return n;
  }
  template <typename T>
  int count() const {
    int n = 0;
    for (const auto& e : events) n += e.is<T>();
    return n;
  }
};

Session start_session(std::vector<Endpoint> endpoints, bool trust_host = true,
                      std::function<void(SessionConfig&)> adjust = {}) {
  Session s;
  if (trust_host) s.trust->trust(kHostKey.public_key, "Host");
  SessionConfig config(std::move(endpoints), std::make_shared<FixedIdentity>(kClientKey), s.trust);
  config.pinned_host_key = kHostKey.public_key;
  if (adjust) adjust(config);
  s.handle = spawn_session(std::move(config));
  return s;
}

std::vector<std::string> host_args(const crypto::KeyPair& key, bool v6, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--bind", v6 ? "::1" : "127.0.0.1", "--key", key_arg(key)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The ids of the input events the host applied, in order.
std::vector<uint32_t> applied_ids(const SelkaHostProcess& host) {
  std::vector<uint32_t> ids;
  for (const auto& line : host.lines_with("input ")) ids.push_back(static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1))));
  return ids;
}

bool is_hello(const std::vector<uint8_t>& d) {
  auto packet = proto::decode_handshake_packet(d);
  return packet && std::holds_alternative<proto::Hello>(*packet);
}

class SessionFamilies : public ::testing::TestWithParam<bool> {};

// Two addresses, one of them silent: the one that answers becomes current, the
// silent candidate heard only Hellos and is dropped.
TEST_P(SessionFamilies, TwoAddressesOneSilent) {
  const bool v6 = GetParam();
  SilentHost silent(v6);
  SelkaHostProcess host(host_args(kHostKey, v6));
  ASSERT_TRUE(host.running());
  auto s = start_session({{silent.endpoint(), false}, {host.endpoint(), false}});
  auto* reached = s.wait_for<SessionEvent::HostReached>(60s);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(reached->known_key);
  EXPECT_EQ(reached->peer.port(), host.port());
  EXPECT_EQ(reached->peer.is_v6(), v6);
  auto* key = s.wait_for<SessionEvent::HostKey>(60s);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, kHostKey.public_key);
  ASSERT_TRUE(s.wait_for<SessionEvent::StreamStarted>(60s));
  ASSERT_TRUE(host.wait_for_line("established ", 60s));

  auto heard = silent.drain();
  ASSERT_FALSE(heard.empty());
  for (const auto& d : heard) EXPECT_TRUE(is_hello(d)) << "the silent address got more than Hello";
  // After the promotion the silent candidate says nothing more (watched for longer than
  // a Hello resend), while the session stays well.
  EXPECT_FALSE(s.wait_for<SessionEvent::Stalled>(700ms));
  EXPECT_TRUE(silent.drain().empty());

  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
  EXPECT_EQ(s.count_closed(), 1);
  EXPECT_TRUE(host.wait_for_line("goodbye ", 60s)) << "the host was not told goodbye";
}

// Input sent before any connection is current reaches the host after the
// promotion, in the order sent and before input sent afterwards.
TEST_P(SessionFamilies, CommandsBeforePromotionArriveInOrder) {
  const bool v6 = GetParam();
  SelkaHostProcess host(host_args(kHostKey, v6));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}});
  for (int i = 0; i < 30; ++i) {
    uint32_t id = s.handle->send_input(proto::WireInputEvent(proto::WireInputEvent::Key{static_cast<uint32_t>(0x61 + i), i % 2 == 0}));
    ASSERT_EQ(id, static_cast<uint32_t>(i + 1));
  }
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  for (int i = 0; i < 5; ++i) s.handle->send_input(proto::WireInputEvent(proto::WireInputEvent::Key{0x7a, true}));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (applied_ids(host).size() < 35 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= 35; ++i) expected.push_back(i);
  EXPECT_EQ(applied_ids(host), expected);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

// The host's tone arrives as PCM decoded on the session thread; the moving
// picture as video frames.
TEST_P(SessionFamilies, StreamsPictureAndSound) {
  const bool v6 = GetParam();
  SelkaHostProcess host(host_args(kHostKey, v6, {"--video", "moving", "--fps", "20", "--tone"}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}}, true, [](SessionConfig& c) { c.audio = true; });
  ASSERT_TRUE(s.wait_for<SessionEvent::VideoFrame>(60s));
  std::vector<float> pcm;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (pcm.size() < 48000 && std::chrono::steady_clock::now() < until) {
    auto* audio = s.wait_for<SessionEvent::AudioPcm>(60s);
    if (!audio) break;
    EXPECT_LE(audio->samples.size(), 11520u);
    pcm.insert(pcm.end(), audio->samples.begin(), audio->samples.end());
  }
  EXPECT_EQ(s.count<SessionEvent::AudioPacket>(), 0);
  ASSERT_GE(pcm.size(), 24000u);
  // Past the codec's start-up, the tone is the host's 440 Hz at half level.
  auto m = fixtures::measure_tone(std::span<const float>(pcm).subspan(4800), 2, 0);
  EXPECT_NEAR(m.frequency_hz, 440.0, 5.0);
  EXPECT_NEAR(m.level, 0.5, 0.1);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

INSTANTIATE_TEST_SUITE_P(Loopback, SessionFamilies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(Session, UndecodedAudioIsPassedOn) {
  SelkaHostProcess host(host_args(kHostKey, false, {"--tone"}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}}, true, [](SessionConfig& c) {
    c.audio = true;
    c.decode_audio = false;
  });
  auto* packet = s.wait_for<SessionEvent::AudioPacket>(60s);
  ASSERT_TRUE(packet);
  EXPECT_FALSE(packet->data.empty());
  EXPECT_EQ(s.count<SessionEvent::AudioPcm>(), 0);
  s.handle->send(SessionCommand::Close{});
  EXPECT_TRUE(s.until_closed(60s));
}

// A host with another key than the pinned one.
TEST(Session, AnotherKeyIsRefusedWhereNotTolerated) {
  SelkaHostProcess host(host_args(kOtherHostKey, false));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::UnexpectedHost));
  EXPECT_EQ(s.count<SessionEvent::HostReached>(), 0);
  EXPECT_EQ(s.count_closed(), 1);
}

TEST(Session, AnotherKeyIsHeldBackThenPairs) {
  SelkaHostProcess host(host_args(kOtherHostKey, false, {"--unpaired"}));
  ASSERT_TRUE(host.running());
  auto started = std::chrono::steady_clock::now();
  auto s = start_session({{host.endpoint(), true}});
  auto* reached = s.wait_for<SessionEvent::HostReached>(60s);
  ASSERT_TRUE(reached);
  EXPECT_FALSE(reached->known_key);
  // Held back 1.5 s in case a candidate with the expected key turns up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  auto* code = s.wait_for<SessionEvent::PairingCode>(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.size(), 7u);
  s.handle->send_pairing_answer(true);
  auto* key = s.wait_for<SessionEvent::HostKey>(60s);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, kOtherHostKey.public_key);
  auto* result = s.wait_for<SessionEvent::PairingResult>(60s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->allowed);
  // Recorded (and saved) by the session's writer thread.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!s.trust->is_trusted(kOtherHostKey.public_key) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(s.trust->is_trusted(kOtherHostKey.public_key));
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

// A host that keeps its paired clients: the first session shows the code and
// pairs; after the host restarted, a session of the same client (which now
// trusts the host) streams without a code.
TEST(Session, HostKeepsItsPairingAcrossRestarts) {
  vt::testing::TempDir dir("vt-pairings");
  const std::string pairings = (dir.path() / "pairings").string();
  std::string port;
  {
    SelkaHostProcess host(host_args(kHostKey, false, {"--pairings", pairings}));
    ASSERT_TRUE(host.running());
    port = std::to_string(host.port());
    auto s = start_session({{host.endpoint(), false}}, false);
    ASSERT_TRUE(s.wait_for<SessionEvent::PairingCode>(60s));
    s.handle->send_pairing_answer(true);
    auto* result = s.wait_for<SessionEvent::PairingResult>(60s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->allowed);
    ASSERT_TRUE(s.wait_for<SessionEvent::StreamStarted>(60s));
    s.handle->send(SessionCommand::Close{});
    EXPECT_TRUE(s.until_closed(60s));
  }
  auto kept = base::read_file(pairings);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), fmt::format("{:02x}\n", fmt::join(kClientKey.public_key, "")));
  SelkaHostProcess host(host_args(kHostKey, false, {"--pairings", pairings, "--port", port}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}}, true);
  ASSERT_TRUE(s.wait_for<SessionEvent::StreamStarted>(60s));
  EXPECT_EQ(s.count<SessionEvent::PairingCode>(), 0);
  EXPECT_TRUE(host.lines_with("pairing ").empty());
  s.handle->send(SessionCommand::Close{});
  EXPECT_TRUE(s.until_closed(60s));
}

// The host goes away and comes back on the same port: the stalled session
// finds it again through the retry cycle.
TEST(Session, ReconnectsAfterTheHostRestarts) {
  auto host = std::make_unique<SelkaHostProcess>(host_args(kHostKey, false));
  ASSERT_TRUE(host->running());
  const std::string port = std::to_string(host->port());
  auto s = start_session({{host->endpoint(), false}});
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  host.reset();  // stopped
  ASSERT_TRUE(s.wait_for<SessionEvent::Stalled>(60s));
  host = std::make_unique<SelkaHostProcess>(host_args(kHostKey, false, {"--port", port}));
  ASSERT_TRUE(host->running());
  auto* again = s.wait_for<SessionEvent::Reconnected>(60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::to_string(again->peer.port()), port);
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  EXPECT_TRUE(host->wait_for_line("established ", 60s));
  // Input after the reconnection reaches the new host.
  s.handle->send_input(proto::WireInputEvent(proto::WireInputEvent::Key{0x62, true}));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (applied_ids(*host).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(applied_ids(*host).size(), 1u);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
  EXPECT_EQ(s.count_closed(), 1);
}

TEST(Session, NetworkChangeFindsTheSameHostAgain) {
  SelkaHostProcess host(host_args(kHostKey, false));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}});
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  s.handle->send(SessionCommand::NetworkChanged{});
  auto* again = s.wait_for<SessionEvent::Reconnected>(60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->peer.port(), host.port());
  // The old connection said goodbye when the new one took over.
  EXPECT_TRUE(host.wait_for_line("goodbye ", 60s));
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

// Datagrams larger than the receive buffer are dropped, not cut and parsed:
// a host whose handshake answers are padded past 2048 bytes is never heard
// (the padding alone would not stop a cut answer from decoding).
TEST(Session, OversizedDatagramsAreDropped) {
  SelkaHostProcess fits(host_args(kHostKey, false, {"--pad-handshake", "2048"}));
  SelkaHostProcess too_large(host_args(kHostKey, false, {"--pad-handshake", "2049"}));
  ASSERT_TRUE(fits.running() && too_large.running());
  auto ok = start_session({{fits.endpoint(), false}});
  ASSERT_TRUE(ok.wait_for<SessionEvent::HostKey>(60s));
  ok.handle->send(SessionCommand::Close{});
  EXPECT_TRUE(ok.until_closed(60s));

  auto s = start_session({{too_large.endpoint(), false}}, true,
                         [](SessionConfig& c) { c.connect_timeout = std::chrono::milliseconds(1200); });
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::NotResponding));
  EXPECT_EQ(s.count<SessionEvent::HostReached>(), 0);
  EXPECT_TRUE(too_large.wait_for_line("hello ", 0ms)) << "the host never heard the client";
}

// Empty datagrams, runts and sealed garbage before every real datagram of the
// host are dropped; the session connects and streams all the same.
TEST(Session, HostileJunkIsDropped) {
  SelkaHostProcess host(host_args(kHostKey, false, {"--noise", "--video", "moving", "--fps", "20"}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}});
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.wait_for<SessionEvent::VideoFrame>(60s));
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

// A hostile host (or network) adds junk, oversized, cut and bit-flipped
// datagrams and replays of its own sealed datagrams to everything it sends
// once the session is established; or a stranger on another port sends to the
// session's socket. The session drops all of it: it stays on its connection,
// the picture keeps coming, and nothing is taken twice: the display list, each
// sound packet, the clipboard echo and the host's file arrive once.
struct HostileCase {
  const char* name;
  const char* hostile;  // the host's --hostile; none: a stranger sends instead
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHost : public ::testing::TestWithParam<HostileCase> {};

// A third party on another port: random datagrams and one of the largest UDP
// size at the session's socket, until stopped (at most 2000).
std::jthread stranger_sending_to(uint16_t port) {
  return std::jthread([port](std::stop_token stop) {
    testing::LoopbackUdp socket(false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> bytes(65507);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 7);
    bytes[0] = 'S', bytes[1] = 'E', bytes[2] = 2, bytes[3] = 0x30;  // sealed
    for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
      const std::size_t size = i % 50 == 0 ? bytes.size() : static_cast<std::size_t>((i * 37) % 1400);
      ::sendto(socket.fd(), bytes.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(2ms);
    }
  });
}

TEST_P(HostileHost, ChangesNothing) {
  const HostileCase& c = GetParam();
  vt::testing::TempDir dir("vt-hostile");
  const auto downloads = dir.path() / "downloads";
  std::filesystem::create_directories(downloads);
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 1000);
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "offer.bin", content));
  std::vector<std::string> args{"--video", "moving", "--fps", "20", "--tone", "--displays", "2",
                                "--send-file", (dir.path() / "offer.bin").string()};
  if (c.hostile) args.insert(args.end(), {"--hostile", c.hostile});
  SelkaHostProcess host(host_args(kHostKey, false, args));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}}, true, [&](SessionConfig& config) {
    config.download_dir = downloads;
    config.audio = true;
    config.decode_audio = false;  // the packets themselves, with their sequence numbers
  });
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  std::jthread stranger;
  if (c.hostile) {
    ASSERT_TRUE(host.wait_for_line("attacked ", 60s)) << "the host sent nothing hostile";
  } else {
    auto hello = host.wait_for_line("hello ", 0ms);
    ASSERT_TRUE(hello);
    stranger = stranger_sending_to(net::split_host_port(hello->substr(hello->find(' ') + 1)).second);
  }
  s.handle->send(SessionCommand::ClipboardText{"hello"});
  // The picture keeps coming while the attack goes on.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.wait_for<SessionEvent::VideoFrame>(60s)) << "frame " << i;
  if (s.count<SessionEvent::FileReceived>() == 0) {
    ASSERT_TRUE(s.wait_for<SessionEvent::FileReceived>(60s));
  }
  if (s.count<SessionEvent::ClipboardText>() == 0) {
    ASSERT_TRUE(s.wait_for<SessionEvent::ClipboardText>(60s));
  }
  // Long enough for the last replays (20 sealed datagrams later) of the echo and the file's end.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.wait_for<SessionEvent::VideoFrame>(60s)) << "frame " << i;
  stranger = {};
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));

  // It stayed on its connection. (A `Stalled` says only that the host fell
  // silent for a while, which a busy machine decides, not the attack: every
  // hostile datagram counts as traffic. A host that was only slow keeps its
  // connection: a `Reconnected` then names the same host address.)
  for (const auto& e : s.events)
    if (auto* r = e.get_if<SessionEvent::Reconnected>()) {
      EXPECT_EQ(r->peer.to_string(), host.endpoint());
    }
  EXPECT_EQ(s.count<SessionEvent::TransferFailed>(), 0);
  EXPECT_EQ(s.count<SessionEvent::Displays>(), 1);
  std::set<uint32_t> sequences;
  int packets = 0;
  for (const auto& e : s.events)
    if (auto* a = e.get_if<SessionEvent::AudioPacket>()) {
      ++packets;
      EXPECT_TRUE(sequences.insert(a->sequence).second) << "sound packet " << a->sequence << " twice";
    }
  EXPECT_GT(packets, 0);
  ASSERT_EQ(s.count<SessionEvent::ClipboardText>(), 1);
  ASSERT_EQ(s.count<SessionEvent::FileReceived>(), 1);
  for (const auto& e : s.events) {
    if (auto* t = e.get_if<SessionEvent::ClipboardText>()) {
      EXPECT_EQ(t->text, "echo: hello");
    }
    if (auto* f = e.get_if<SessionEvent::FileReceived>()) {
      auto* stored = std::get_if<ReceivedFile>(&f->stored);
      ASSERT_TRUE(stored);
      EXPECT_EQ(base::read_file(stored->path).value_or(""), content);
    }
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) (void)entry, ++files;
  EXPECT_EQ(files, 1u) << "a file arrived twice, or a part file stayed";
  if (c.hostile) RecordProperty("hostile_datagrams", host.lines_with("attacked ").back());
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileHost,
                         ::testing::Values(HostileCase{"junk", "junk"}, HostileCase{"oversized", "oversized"},
                                           HostileCase{"truncated", "truncated"}, HostileCase{"replayed", "replay"},
                                           HostileCase{"all_at_once", "all"}, HostileCase{"stranger", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way a session ends emits `Closed` exactly once, as the last event.
TEST(Session, ClosedExactlyOnceInEveryEnding) {
  struct Case {
    const char* name;
    std::vector<std::string> host;  // empty: no host
    std::function<Session(const std::string& endpoint)> start;
    std::function<void(Session&)> act;
    SessionError expected;
  };
  auto plain = [](const std::string& e) { return start_session({{e, false}}); };
  std::vector<Case> cases{
      {"identity fails", {}, [](const std::string&) {
         Session s;
         SessionConfig c({{"127.0.0.1:9", false}}, std::make_shared<FixedIdentity>(std::unexpected("no key")), s.trust);
         s.handle = spawn_session(std::move(c));
         return s;
       }, {}, SessionError::identity("no key")},
      {"no endpoints", {}, [](const std::string&) { return start_session({}); }, {}, SessionError::network("no address")},
      {"nobody answers", {}, [](const std::string&) {
         static SilentHost silent(false);
         return start_session({{silent.endpoint(), false}}, true,
                              [](SessionConfig& c) { c.connect_timeout = std::chrono::milliseconds(700); });
       }, {}, SessionError::NotResponding},
      {"refused, declined", host_args(kHostKey, false, {"--refuse", "1"}), plain, {}, SessionError::PairingDeclined},
      {"refused, sharing off", host_args(kHostKey, false, {"--refuse", "0"}), plain, {}, SessionError::SharingOff},
      {"host declines pairing", host_args(kHostKey, false, {"--unpaired", "--decline-pairing"}), plain,
       [](Session& s) { s.wait_for<SessionEvent::PairingCode>(60s); }, SessionError::PairingDeclined},
      {"codes differ", host_args(kHostKey, false, {"--unpaired"}), plain,
       [](Session& s) {
         if (s.wait_for<SessionEvent::PairingCode>(60s)) s.handle->send_pairing_answer(false);
       },
       SessionError::CodesMismatch},
      {"closed while connecting", {}, [](const std::string&) {
         static SilentHost silent(true);
         return start_session({{silent.endpoint(), false}});
       },
       [](Session& s) {
         s.handle->send(SessionCommand::Close{});
         s.handle->send(SessionCommand::Close{});  // a second Close emits nothing
       },
       SessionError::Closed},
      {"closed when connected", host_args(kHostKey, true), plain,
       [](Session& s) {
         s.wait_for<SessionEvent::HostKey>(60s);
         s.handle->send(SessionCommand::Close{});
         s.handle->send(SessionCommand::Close{});
       },
       SessionError::Closed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SelkaHostProcess> host;
    std::string endpoint;
    if (!c.host.empty()) {
      host = std::make_unique<SelkaHostProcess>(c.host);
      ASSERT_TRUE(host->running());
      endpoint = host->endpoint();
    }
    Session s = c.start(endpoint);
    if (c.act) c.act(s);
    EXPECT_EQ(s.until_closed(60s), c.expected);
    EXPECT_EQ(s.count_closed(), 1);
    // Commands after the end are discarded without a report.
    s.handle->send(SessionCommand::SendReportNow{});
    EXPECT_FALSE(s.handle->recv_event(100ms));
  }
}

TEST(Session, EndpointsThatDoNotResolveEndWithTheResolversText) {
  auto s = start_session({{"", false}, {"", false}});
  auto error = s.until_closed(60s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, SessionError::Network);
  EXPECT_FALSE(error->detail.empty());
  EXPECT_NE(error->detail, "no address");
  EXPECT_EQ(s.count_closed(), 1);
}

// The session's threads carry their names; receive threads end once their
// connections are closed.
TEST(Session, ThreadsAreNamedAndEnd) {
  auto names = [] {
    std::map<std::string, int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      auto comm = base::read_file(task.path() / "comm");
      if (comm && !comm->empty()) out[comm->substr(0, comm->find('\n'))]++;
    }
    return out;
  };
  // Waits (generously) until the number of receive threads is n.
  auto receive_threads_become = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (names()["vantrel-receive"] != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return names()["vantrel-receive"] == n;
  };
  SilentHost silent(false);
  SelkaHostProcess host(host_args(kHostKey, false));
  ASSERT_TRUE(host.running());
  ASSERT_TRUE(receive_threads_become(0)) << "threads of earlier sessions in this process did not end";
  auto s = start_session({{silent.endpoint(), false}, {host.endpoint(), false}});
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  auto during = names();
  EXPECT_GE(during["vantrel-session"], 1);
  // The silent candidate's receive thread ends; the current one runs on.
  EXPECT_TRUE(receive_threads_become(1));
  s.handle->send(SessionCommand::Close{});
  EXPECT_TRUE(s.until_closed(60s));
  EXPECT_TRUE(receive_threads_become(0));
}

TEST(Session, DroppingTheHandleClosesTheSession) {
  SelkaHostProcess host(host_args(kHostKey, false));
  ASSERT_TRUE(host.running());
  {
    auto s = start_session({{host.endpoint(), false}});
    ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  }
  EXPECT_TRUE(host.wait_for_line("goodbye ", 60s));
}

// The host program's clipboard echo, file sending and 4:4:4 still picture,
// through a session.
TEST(Session, ClipboardEchoFileAndStillPicture) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vt-session-{}", ::getpid());
  std::filesystem::create_directories(dir / "downloads");
  const std::string content(5000, 'q');
  ASSERT_TRUE(base::write_file_atomic(dir / "report.txt", content));
  SelkaHostProcess host(host_args(kHostKey, true, {"--video", "still", "--444", "--fps", "5", "--send-file",
                                                   (dir / "report.txt").string()}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}}, true,
                         [&](SessionConfig& c) { c.download_dir = dir / "downloads"; });
  auto* started = s.wait_for<SessionEvent::StreamStarted>(60s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->chroma, proto::kStreamChroma444);
  ASSERT_TRUE(s.wait_for<SessionEvent::VideoFrame>(60s));
  s.handle->send(SessionCommand::ClipboardText{"hello there"});
  auto* echo = s.wait_for<SessionEvent::ClipboardText>(60s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->text, "echo: hello there");
  EXPECT_TRUE(host.wait_for_line("clipboard ", 60s));
  const SessionEvent::FileReceived* file = nullptr;
  for (std::size_t i = 0; i < s.events.size() && !file; ++i) file = s.events[i].get_if<SessionEvent::FileReceived>();
  if (!file) file = s.wait_for<SessionEvent::FileReceived>(60s);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "report.txt");
  auto* stored = std::get_if<ReceivedFile>(&file->stored);
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::read_file(stored->path).value_or(""), content);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
  std::filesystem::remove_all(dir);
}

// A 1 MB file arrives from the host in one burst of datagrams next to a moving
// picture. The viewer's socket buffer holds the whole burst, so the kernel
// drops none of it even while the receive thread is held up (the drops column
// of the socket table, read before the session closes).
TEST(Session, FileBurstIsNotDroppedAtTheSocket) {
  {
    auto probe = net::UdpSocket::bind_to(net::SocketAddress::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(probe);
    if ((*probe)->receive_buffer_bytes() < net::kSocketReceiveBufferRequest)
      GTEST_SKIP() << "the system grants only " << (*probe)->receive_buffer_bytes() << " bytes of socket buffer";
  }
  vt::testing::TempDir dir("vt-burst");
  std::string content(1'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "burst.bin", content));
  std::filesystem::create_directories(dir.path() / "downloads");
  SelkaHostProcess host(host_args(kHostKey, false, {"--video", "moving", "--fps", "30", "--send-file",
                                                    (dir.path() / "burst.bin").string()}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}}, true,
                         [&](SessionConfig& c) { c.download_dir = dir.path() / "downloads"; });
  auto* file = s.wait_for<SessionEvent::FileReceived>(60s);
  const uint16_t host_port = net::split_host_port(host.endpoint()).second;
  uint64_t drops = 0;
  int viewer_sockets = 0;
  for (const auto& row : vt::testing::udp_socket_rows()) {
    if (row.remote_port != host_port) continue;
    ++viewer_sockets;
    drops += row.drops;
  }
  EXPECT_EQ(viewer_sockets, 1);
  EXPECT_EQ(drops, 0u);
  RecordProperty("viewer_socket_drops", std::to_string(drops));
  ASSERT_TRUE(file);
  auto* stored = std::get_if<ReceivedFile>(&file->stored);
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::read_file(stored->path).value_or(""), content);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(2s), SessionError(SessionError::Closed));
}

// A disk that does not answer while a file arrives next to a moving picture: the
// file's chunks wait for the writer, the session thread goes on assembling and
// handing out video. Once the disk answers, the file is whole under its final
// name, with no part file left.
TEST(Session, ASlowDiskNeverHoldsUpTheVideo) {
  vt::testing::TempDir dir("vt-slow-disk");
  std::string content(600'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 + i / 1000);
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "slow.bin", content));
  const auto downloads = dir.path() / "downloads";
  SelkaHostProcess host(host_args(kHostKey, false, {"--video", "moving", "--fps", "30", "--send-file",
                                                    (dir.path() / "slow.bin").string()}));
  ASSERT_TRUE(host.running());
  auto gate = std::make_shared<vt::test::Gate>();
  auto s = start_session({{host.endpoint(), false}}, true, [&](SessionConfig& c) {
    c.download_dir = downloads;
    c.file_sinks = vt::test::gated_sinks(gate);
  });
  ASSERT_TRUE(gate->held_within(20s)) << "the file never reached its sink";
  // The writer is held inside the sink; pictures keep coming.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.wait_for<SessionEvent::VideoFrame>(60s)) << "frame " << i;
  EXPECT_EQ(s.count<SessionEvent::FileReceived>(), 0);
  gate->release();
  const SessionEvent::FileReceived* file = nullptr;
  for (std::size_t i = 0; i < s.events.size() && !file; ++i) file = s.events[i].get_if<SessionEvent::FileReceived>();
  if (!file) file = s.wait_for<SessionEvent::FileReceived>(60s);
  ASSERT_TRUE(file);
  auto* stored = std::get_if<ReceivedFile>(&file->stored);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->path, downloads / "slow.bin");
  EXPECT_EQ(base::read_file(stored->path).value_or(""), content);
  EXPECT_FALSE(std::filesystem::exists(downloads / ReceiveStore::part_file_name(file->transfer_id)));
  EXPECT_EQ(s.count<SessionEvent::TransferFailed>(), 0);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

// Settings sent while connecting are kept for the connection to come, without
// an event; once connected, new stream parameters restart the stream.
TEST(Session, StreamSettingsBeforeAndAfterPromotion) {
  // The host answers only after the settings are queued, so they come first for certain.
  SelkaHostProcess host(host_args(kHostKey, false, {"--answer-on-signal"}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}});
  StreamParams early;
  early.max_kbps = 12345;
  s.handle->send(SessionCommand::SetStreamParams{early});
  s.handle->send(SessionCommand::Resize{800, 600});
  ASSERT_TRUE(host.wait_for_line("waiting ", 60s));
  host.answer_now();
  ASSERT_TRUE(s.wait_for<SessionEvent::HostKey>(60s));
  auto first = host.wait_for_line("setup ", 60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ends_with(" 12345 800x600")) << *first;
  EXPECT_EQ(s.count<SessionEvent::StreamRestarted>(), 0);

  StreamParams later;
  later.max_kbps = 23456;
  later.chroma444 = false;
  later.quality = 2;
  s.handle->send(SessionCommand::SetStreamParams{later});
  auto* restarted = s.wait_for<SessionEvent::StreamRestarted>(60s);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->params, later);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (host.lines_with("setup ").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto setups = host.lines_with("setup ");
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_TRUE(setups[1].ends_with(" 23456 800x600")) << setups[1];
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

TEST(Session, SendFileWhileConnectingFailsAtOnce) {
  SilentHost silent(false);
  auto s = start_session({{silent.endpoint(), false}});
  struct Source final : transfer::FileSource {
    explicit Source(bool* closed) : closed_(closed) {}
    std::optional<std::vector<uint8_t>> read_at(uint64_t, std::size_t) override { return std::nullopt; }
    void close() override { *closed_ = true; }
    bool* closed_;
  };
  bool closed = false;
  s.handle->send(SessionCommand::SendFile{"notes.txt", std::make_unique<Source>(&closed), 10});
  auto* failed = s.wait_for<SessionEvent::TransferFailed>(60s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->name, "notes.txt");
  EXPECT_EQ(failed->error, transfer::TransferError::other("not connected"));
  EXPECT_FALSE(failed->transfer_id);
  EXPECT_FALSE(failed->incoming);
  EXPECT_TRUE(closed);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

}  // namespace
}  // namespace vt::client

namespace vt::client {
namespace {

// A viewer whose decoding falls behind (here 40 ms per picture against 60 frames a
// second): video frames wait for it only up to the queue's bound; then the session
// skips up to the next keyframe and asks the host for one. The queue never passes its
// bound, and every frame taken after a gap is a keyframe, so decoding goes on cleanly.
TEST(Session, ASlowDecoderRecoversAtAKeyframe) {
  SelkaHostProcess host(host_args(kHostKey, false, {"--video", "moving", "--fps", "60"}));
  ASSERT_TRUE(host.running());
  auto s = start_session({{host.endpoint(), false}});
  const QueueGauges& queues = s.handle->shared()->queues();
  std::vector<std::pair<uint32_t, bool>> taken;  // (frame id, keyframe)
  std::size_t most_queued = 0;
  int after_gap = -1;  // frames taken since the first gap in the ids
  bool stalled = false;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (after_gap < 10 && std::chrono::steady_clock::now() < until) {
    auto* frame = s.wait_for<SessionEvent::VideoFrame>(60s);
    ASSERT_TRUE(frame);
    most_queued = std::max(most_queued, queues.queued_video_frames());
    const uint32_t id = frame->frame.frame_id;
    if (after_gap >= 0 || (!taken.empty() && id != taken.back().first + 1)) ++after_gap;
    taken.emplace_back(id, frame->frame.keyframe);
    s.events.clear();
    if (!stalled) {
      // Once, the decoder stalls until the queue has run full and the session
      // skipped: a host slowed down by a busy machine may send fewer frames than
      // a 40 ms decoder takes, and the skip must happen whatever its pace.
      stalled = true;
      const auto stall_until = std::chrono::steady_clock::now() + 60s;
      while (queues.video_frames_skipped() == 0 && std::chrono::steady_clock::now() < stall_until) {
        most_queued = std::max(most_queued, queues.queued_video_frames());
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GT(queues.video_frames_skipped(), 0u) << "a full queue never made the session skip";
      until = std::chrono::steady_clock::now() + 60s;
    }
    std::this_thread::sleep_for(40ms);  // the slow decoder
  }
  EXPECT_GE(after_gap, 10) << "frames never came again after the skip";
  EXPECT_GT(queues.video_frames_skipped(), 0u);
  EXPECT_LE(most_queued, QueueLimits::max_queued_video_frames);
  ASSERT_FALSE(taken.empty());
  EXPECT_TRUE(taken.front().second);
  int gaps = 0;
  for (std::size_t i = 1; i < taken.size(); ++i) {
    if (taken[i].first == taken[i - 1].first + 1) continue;
    ++gaps;
    EXPECT_TRUE(taken[i].second) << "frame " << taken[i].first << " after a gap is not a keyframe";
  }
  EXPECT_GT(gaps, 0);
  s.handle->send(SessionCommand::Close{});
  EXPECT_EQ(s.until_closed(60s), SessionError(SessionError::Closed));
}

// A flood of datagrams at a receive thread whose session thread takes nothing: the
// inbox holds at most its bound, and the rest is dropped and counted.
TEST(Session, AFloodOfDatagramsStaysWithinTheInboxBound) {
  const auto loopback = net::SocketAddress::v4({127, 0, 0, 1}, 0);
  auto sender = net::UdpSocket::bind_to(loopback);
  ASSERT_TRUE(sender);
  auto receiver = net::UdpSocket::connect_to((*sender)->local_address());
  ASSERT_TRUE(receiver);
  (*receiver)->set_receive_timeout(net::kReceiveTimeout);
  const auto to = net::SocketAddress::v4({127, 0, 0, 1}, (*receiver)->local_address().port());
  auto [inbox_tx, inbox_rx] = base::channel<SessionMessage>();
  auto shared = std::make_shared<SessionShared>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread worker(detail::receive_thread_main, inbox_tx, *receiver, stop, 1, shared);

  const std::vector<uint8_t> datagram(1200, 0xAB);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (shared->queues().datagrams_dropped() < 1000 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100; ++i) (*sender)->send_to(datagram, to);
    std::this_thread::yield();
  }
  stop->store(true);
  worker.join();
  EXPECT_GE(shared->queues().datagrams_dropped(), 1000u);
  EXPECT_EQ(shared->queues().inbox_datagrams(), QueueLimits::max_inbox_datagrams);
  std::size_t held = 0;
  while (inbox_rx.try_recv()) ++held;
  EXPECT_EQ(held, QueueLimits::max_inbox_datagrams) << "the inbox grew past its bound";
}

}  // namespace
}  // namespace vt::client
