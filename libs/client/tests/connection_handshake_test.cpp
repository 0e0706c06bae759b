// The handshake and pairing of a `Connection`, driven in memory against the
// Selka test host's handshake side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vt/client/connection.h"
#include "vt/client/memory_trust_store.h"
#include "vt/crypto/keys.h"
#include "vt/proto/envelope.h"
#include "vt/proto/handshake.h"
#include "vt/selka_host/host_handshake.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using proto::Key32;
using selka_host::HostHandshake;
using selka_host::HostOptions;
using selka_host::RevealMode;

// Each Link calls this for both sides, so every test runs with new client and host identities; a
// failed generation is reported through EXPECT_TRUE.
crypto::KeyPair fresh_keys() {
  auto k = crypto::generate_keypair();
  EXPECT_TRUE(k.has_value());
  return *k;
}

// A trust store that counts its calls and can refuse to record.
class RecordingTrustStore final : public crypto::TrustStore {
 public:
  // Counts each lookup before forwarding it to the in-memory store, so tests can check how often
  // the connection consulted trust: once when the host says it holds the client as paired, never
  // otherwise.
  bool is_trusted(const Key32& key) override {
    ++is_trusted_calls;
    return inner.is_trusted(key);
  }
  // Counts every attempt, including refused ones; with fail_trust set it returns an error without
  // touching the inner store, so nothing is recorded under the host's key.
  std::expected<void, std::string> trust(const Key32& key, std::string_view name) override {
    ++trust_calls;
    if (fail_trust) return std::unexpected(std::string("disk full"));
    return inner.trust(key, name);
  }
  // Public so a Link can seed trust directly, bypassing the counters, and tests can read recorded
  // names back with name_of.
  MemoryTrustStore inner;
  int is_trusted_calls = 0;
  int trust_calls = 0;
  bool fail_trust = false;
};

// Reduces events to their names so whole event sequences can be compared as plain string vectors.
std::vector<std::string> names(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(session_event_name(e));
  return out;
}

using Names = std::vector<std::string>;

// The defaults describe the common path: the host holds the client as paired and the store already
// trusts the host, which ends Established without any pairing step.
struct Scenario {
  bool client_paired_on_host = true;   // the host holds the client as paired
  bool host_in_store = true;           // this PC's store trusts the host key
  bool pin_host_key = false;           // pin the host's real key
  bool pin_other_key = false;          // pin a key the host does not have
  bool allow_other_key = false;
  bool probe = false;
  bool audio = false;
  // Left empty, no privacy message follows StreamSetup; set to any value, even false, an
  // EnablePrivacy is sent after EnableAudio.
  std::optional<bool> privacy_mode;
  RevealMode reveal = RevealMode::Committed;
  // When false the host does not send the reveal on its own, and a test has to call pairing_reveal
  // to deliver it.
  bool reveal_on_nonce = true;
  // When set, the host answers the Hello with a refusal carrying this reason code instead of a
  // reply.
  std::optional<uint8_t> refuse_with;
  bool impostor = false;  // the host announces the expected key without holding its secret
};

// One client connection and one host, joined by an in-memory link.
class Link {
 public:
  // The host is built first so its paired set can hold the client's public key before any datagram
  // flows; the store is seeded under "Old name", which differs from host_name, so a name recorded
  // by pairing is distinguishable.
  explicit Link(const Scenario& s = {}) : client_identity(fresh_keys()), host_identity(fresh_keys()) {
    HostOptions options;
    options.identity = host_identity;
    if (s.client_paired_on_host) options.paired_clients.insert(client_identity.public_key);
    options.reveal = s.reveal;
    options.reveal_on_nonce = s.reveal_on_nonce;
    options.refuse_with = s.refuse_with;
    // The impostor announces the real host public key but runs with the secret of a freshly
    // generated key pair.
    if (s.impostor) {
      options.claimed_static_key = host_identity.public_key;
      options.identity = fresh_keys();
    }
    host = std::make_unique<HostHandshake>(options);
    // Seeds the inner store directly so these calls do not show in trust_calls or
    // is_trusted_calls.
    if (s.host_in_store) (void)store->inner.trust(host_identity.public_key, "Old name");

    ConnectionParams p;
    p.peer_addr = net::SocketAddress::v4({192, 0, 2, 7}, 5960);
    p.device_name = "Test PC";
    p.host_name = "Studio Mac";
    p.trust_store = store;
    p.identity = client_identity;
    p.viewport_width = 1280;
    p.viewport_height = 800;
    // If both pin flags were set, the second assignment would win and the unknown key would be
    // pinned.
    if (s.pin_host_key) p.pinned_host_key = host_identity.public_key;
    if (s.pin_other_key) p.pinned_host_key = fresh_keys().public_key;
    p.allow_other_key = s.allow_other_key;
    p.probe = s.probe;
    p.audio = s.audio;
    p.privacy_mode = s.privacy_mode;
    // The connection starts at now, 1 s, and queues its Hello at once, as the first test shows.
    conn = std::make_unique<Connection>(std::move(p), now);
  }

  // Carries the client's datagrams to the host and the answers back until
  // both sides are quiet; collects the client's events.
  void pump() {
    // Each round drains the client's outgoing datagrams, keeps them in sent for echo tests, feeds
    // each to the host and delivers every answer back, which may queue more client datagrams for
    // the next round. An empty output ends the loop; sixteen busy rounds fail the test.
    for (int round = 0; round < 16; ++round) {
      auto out = conn->take_datagrams();
      sent.insert(sent.end(), out.begin(), out.end());
      collect();
      if (out.empty()) return;
      for (const auto& d : out) {
        for (const auto& answer : host->receive(d)) deliver(answer);
      }
    }
    FAIL() << "the link did not settle";
  }

  void deliver(const Bytes& datagram) {
    // Each delivered datagram advances the clock by 5 ms, so last_receive and deadlines move;
    // events are collected straight after so their order follows delivery.
    now += 5ms;
    conn->handle_datagram(datagram, now);
    collect();
  }

  void collect() {
    auto e = conn->take_events();
    events.insert(events.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
  }

  // The host messages that arrived after `from`.
  std::vector<std::size_t> message_types(std::size_t from = 0) const {
    std::vector<std::size_t> out;
    // Reports each message as its variant index plus one, so the values line up with the k
    // constants below; from skips messages already checked.
    for (std::size_t i = from; i < host->messages().size(); ++i) out.push_back(host->messages()[i].index() + 1);
    return out;
  }

  template <typename T>
  const T* find_event() const {
    // Returns the first event of type T in arrival order, or nullptr when none arrived.
    for (const auto& e : events)
      if (const auto* v = e.get_if<T>()) return v;
    return nullptr;
  }
  // Returns nullptr when no Closed event arrived, which tests compare against to assert the
  // connection was not ended.
  const SessionError* closed_with() const {
    const auto* c = find_event<SessionEvent::Closed>();
    return c ? &c->error : nullptr;
  }

  // The clock starts at 1 s rather than zero; that is why StreamSetup's client_time_ns is expected
  // to be at least 1,000,000,000 ns.
  base::SessionTime now = 1s;
  crypto::KeyPair client_identity;
  crypto::KeyPair host_identity;
  // Shared with the connection through ConnectionParams, so the counters include every call the
  // connection makes.
  std::shared_ptr<RecordingTrustStore> store = std::make_shared<RecordingTrustStore>();
  std::unique_ptr<HostHandshake> host;
  std::unique_ptr<Connection> conn;
  std::vector<SessionEvent> events;
  std::vector<Bytes> sent;
};

// Compared against message_types values, which are the host message's variant index plus one.
constexpr std::size_t kStreamSetup = 2, kEnableAudio = 14, kEnablePrivacy = 16, kPing = 25, kGoodbye = 6;

// Right after construction, the single queued datagram must decode as a Hello carrying a distinct
// ephemeral key, with no event raised yet.
TEST(ConnectionHandshake, HelloCarriesBothKeysAndTheCutDeviceName) {
  Link link;
  auto out = link.conn->take_datagrams();
  ASSERT_EQ(out.size(), 1u);
  auto packet = proto::decode_handshake_packet(out[0]);
  ASSERT_TRUE(packet);
  const auto& hello = std::get<proto::Hello>(*packet);
  EXPECT_EQ(hello.static_key, link.client_identity.public_key);
  EXPECT_EQ(hello.ephemeral_key, link.conn->ephemeral().public_key);
  EXPECT_NE(hello.ephemeral_key, hello.static_key);
  EXPECT_EQ(hello.device_name, "Test PC");
  EXPECT_EQ(link.conn->state(), ConnectionState::Hello);
  EXPECT_TRUE(link.conn->take_events().empty());

  ConnectionParams p;
  // A 70-character name still yields a 133-byte Hello; the test name says the device name is cut.
  p.device_name = std::string(70, 'n');
  p.identity = link.client_identity;
  Connection long_name(std::move(p), 1s);
  Connection moved = std::move(long_name);  // the session keeps connections in a list
  // Taking datagrams from the moved-to object checks that the queued Hello survives the move.
  auto d = moved.take_datagrams();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size(), 133u);
}

TEST(ConnectionHandshake, TrustedHostIsEstablishedAndProvesItsKeyWithItsFirstSealedMessage) {
  // Pinning the host's real key must not change the outcome, so both runs expect the same events
  // and messages.
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "unpinned");
    Scenario s;
    s.pin_host_key = pinned;
    Link link(s);
    link.pump();

    EXPECT_EQ(link.conn->state(), ConnectionState::Established);
    ASSERT_EQ(names(link.events), (Names{"HostReached"}));
    const auto& reached = *link.events[0].get_if<SessionEvent::HostReached>();
    EXPECT_TRUE(reached.known_key);
    EXPECT_EQ(reached.peer, net::SocketAddress::v4({192, 0, 2, 7}, 5960));
    // A paired host with a trusted key costs exactly one store lookup and no pairing nonce.
    EXPECT_EQ(link.store->is_trusted_calls, 1);
    EXPECT_EQ(link.host->pairing_nonces(), 0);

    // StreamSetup then EnableAudio, sealed with counters 1 and 2.
    ASSERT_EQ(link.message_types(), (std::vector<std::size_t>{kStreamSetup, kEnableAudio}));
    const auto& setup = std::get<proto::StreamSetup>(link.host->messages()[0]);
    EXPECT_EQ(setup.viewport_width, 1280);
    EXPECT_EQ(setup.viewport_height, 800);
    EXPECT_EQ(setup.max_kbps, 60000u);
    EXPECT_EQ(setup.flags, (proto::StreamFlags{true, true, true, false, false}));
    ASSERT_TRUE(setup.options);
    EXPECT_EQ(setup.options->formats,
              (std::vector{proto::FormatOption::Format444, proto::FormatOption::Format420}));
    EXPECT_EQ(setup.options->quality, std::optional<uint8_t>(4));
    EXPECT_FALSE(setup.options->decode_limit);
    // Holds because the link clock starts at 1 s.
    EXPECT_GE(setup.client_time_ns, 1'000'000'000u);
    // The default scenario has audio off, yet EnableAudio is still sent, carrying off.
    EXPECT_FALSE(std::get<proto::EnableAudio>(link.host->messages()[1]).on);
    // Two sealed messages went out, StreamSetup and EnableAudio, and the counter reads 2.
    EXPECT_EQ(link.conn->send_counter(), 2u);

    // No HostKey until the host has sealed something the client could open.
    EXPECT_FALSE(link.conn->host_proven());
    link.deliver(*link.host->seal(proto::ClipboardAck{}));
    // The second sealed delivery raises no further event: HostKey is reported once.
    link.deliver(*link.host->seal(proto::ClipboardAck{}));
    ASSERT_EQ(names(link.events), (Names{"HostReached", "HostKey"}));
    EXPECT_EQ(link.events[1].get_if<SessionEvent::HostKey>()->key, link.host_identity.public_key);
  }
}

TEST(ConnectionHandshake, StreamSetupFollowsAudioAndPrivacySettings) {
  Scenario s;
  s.audio = true;
  s.privacy_mode = false;
  Link link(s);
  link.pump();
  ASSERT_EQ(link.message_types(), (std::vector<std::size_t>{kStreamSetup, kEnableAudio, kEnablePrivacy}));
  EXPECT_TRUE(std::get<proto::EnableAudio>(link.host->messages()[1]).on);
  EXPECT_FALSE(std::get<proto::EnablePrivacy>(link.host->messages()[2]).on);
}

TEST(ConnectionHandshake, AnotherKeyThanThePinnedOneFailsUnlessTolerated) {
  {
    Scenario s;
    s.pin_other_key = true;
    Link link(s);
    link.pump();
    EXPECT_EQ(names(link.events), (Names{"Closed"}));
    EXPECT_EQ(*link.closed_with(), SessionError(SessionError::UnexpectedHost));
    EXPECT_EQ(link.host->pairing_nonces(), 0);
    EXPECT_TRUE(link.host->messages().empty());
  }
  {
    // Tolerated: reported with known_key false and always paired, even
    // though the store trusts that key and the host holds us as paired.
    Scenario s;
    s.pin_other_key = true;
    s.allow_other_key = true;
    Link link(s);
    link.pump();
    EXPECT_EQ(link.conn->state(), ConnectionState::Pairing);
    ASSERT_EQ(names(link.events), (Names{"HostReached", "PairingCode"}));
    EXPECT_FALSE(link.events[0].get_if<SessionEvent::HostReached>()->known_key);
    EXPECT_EQ(link.host->pairing_nonces(), 1);
  }
}

// When the host does not hold the client as paired, the store is never consulted and pairing
// starts; when the host says paired but the store lacks the key, one lookup leads to pairing too.
TEST(ConnectionHandshake, TheStoreIsAskedOnlyWhenTheHostSaysPaired) {
  Scenario s;
  s.client_paired_on_host = false;
  Link link(s);
  link.pump();
  EXPECT_EQ(link.store->is_trusted_calls, 0);
  EXPECT_EQ(link.conn->state(), ConnectionState::Pairing);

  Scenario unknown;
  unknown.host_in_store = false;
  Link link2(unknown);
  link2.pump();
  EXPECT_EQ(link2.store->is_trusted_calls, 1);
  EXPECT_EQ(link2.conn->state(), ConnectionState::Pairing);
}

TEST(ConnectionPairing, BothYesInEitherOrderEstablishesAndRecordsTheHost) {
  // Pairing needs both yeses; the two runs check that the order of the host's answer and the local
  // answer does not matter.
  for (bool host_first : {true, false}) {
    SCOPED_TRACE(host_first ? "host answers first" : "local user answers first");
    Scenario s;
    s.client_paired_on_host = false;
    s.host_in_store = false;
    Link link(s);
    link.pump();
    ASSERT_EQ(names(link.events), (Names{"HostReached", "PairingCode"}));
    // Both screens show the same code.
    EXPECT_EQ(link.events[1].get_if<SessionEvent::PairingCode>()->code, link.host->pairing_code().value());
    // The code shown to the local user is seven characters.
    EXPECT_EQ(link.events[1].get_if<SessionEvent::PairingCode>()->code.size(), 7u);

    if (host_first) {
      link.deliver(*link.host->pairing_answer(true));
      EXPECT_EQ(link.conn->state(), ConnectionState::Pairing);
      // A single yes leaves the connection in Pairing with no new event.
      EXPECT_EQ(names(link.events).size(), 2u);
      link.conn->answer_pairing(true, link.now);
    } else {
      link.conn->answer_pairing(true, link.now);
      link.collect();
      EXPECT_EQ(link.conn->state(), ConnectionState::Pairing);
      EXPECT_EQ(names(link.events).size(), 2u);
      link.deliver(*link.host->pairing_answer(true));
    }
    link.pump();
    EXPECT_EQ(link.conn->state(), ConnectionState::Established);
    EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode", "HostKey", "PairingResult"}));
    EXPECT_TRUE(link.events[3].get_if<SessionEvent::PairingResult>()->allowed);
    // The key is recorded under host_name from the connection parameters.
    EXPECT_EQ(link.store->inner.name_of(link.host_identity.public_key), std::optional<std::string>("Studio Mac"));
    ASSERT_EQ(link.message_types(), (std::vector<std::size_t>{kStreamSetup, kEnableAudio}));

    // The key was proven by pairing: later sealed messages raise no second HostKey.
    link.deliver(*link.host->seal(proto::ClipboardAck{}));
    // The event count stays at 4.
    EXPECT_EQ(names(link.events).size(), 4u);
  }
}

// The store refuses to record, yet the connection still becomes Established with no Closed event,
// after exactly one trust attempt.
TEST(ConnectionPairing, AStoreThatCannotRecordDoesNotStopPairing) {
  Scenario s;
  s.host_in_store = false;
  Link link(s);
  link.store->fail_trust = true;
  link.pump();
  link.deliver(*link.host->pairing_answer(true));
  link.conn->answer_pairing(true, link.now);
  link.collect();
  EXPECT_EQ(link.store->trust_calls, 1);
  EXPECT_EQ(link.conn->state(), ConnectionState::Established);
  EXPECT_EQ(link.closed_with(), nullptr);
}

TEST(ConnectionPairing, ANoFromEitherSideEndsTheConnection) {
  struct Case {
    const char* name;
    bool host_says_yes;
    bool local_says_yes;
    bool host_first;
    SessionError::Kind error;
  };
  const Case cases[] = {
      {"host declines", false, true, true, SessionError::PairingDeclined},
      {"host declines after local yes", false, true, false, SessionError::PairingDeclined},
      {"codes differ after host yes", true, false, true, SessionError::CodesMismatch},
      {"codes differ first", true, false, false, SessionError::CodesMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.host_in_store = false;
    Link link(s);
    link.pump();
    // The lambdas let each case run the two answers in either order with the same code.
    auto host_answer = [&] { link.deliver(*link.host->pairing_answer(c.host_says_yes)); };
    auto local_answer = [&] {
      link.conn->answer_pairing(c.local_says_yes, link.now);
      link.collect();
    };
    if (c.host_first) {
      host_answer();
      local_answer();
    } else {
      local_answer();
      host_answer();
    }
    // Any no produces a PairingResult with allowed false and then Closed; the error kind tells a
    // host decline from a local mismatch.
    EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode", "PairingResult", "Closed"}));
    EXPECT_FALSE(link.find_event<SessionEvent::PairingResult>()->allowed);
    EXPECT_EQ(link.closed_with()->kind, c.error);
    EXPECT_EQ(link.store->trust_calls, 0);
    // Nothing is recorded in the store and no datagram is queued after the refusal.
    EXPECT_TRUE(link.conn->take_datagrams().empty());
  }
}

// A reveal that does not match what the host committed to closes with PairingVerificationFailed
// before any code is shown.
TEST(ConnectionPairing, AWrongRevealFailsVerification) {
  Scenario s;
  s.host_in_store = false;
  s.reveal = RevealMode::Wrong;
  Link link(s);
  link.pump();
  EXPECT_EQ(names(link.events), (Names{"HostReached", "Closed"}));
  EXPECT_EQ(*link.closed_with(), SessionError(SessionError::PairingVerificationFailed));
  EXPECT_FALSE(link.conn->reveal_verified());
}

TEST(ConnectionPairing, AnswersBeforeTheRevealAreIgnored) {
  Scenario s;
  s.host_in_store = false;
  s.reveal_on_nonce = false;
  Link link(s);
  link.pump();
  // With the reveal held back, the connection waits in Pairing without a code.
  ASSERT_EQ(link.conn->state(), ConnectionState::Pairing);
  // The host's yes and the local yes before the code was shown: both dropped.
  link.deliver(*link.host->pairing_answer(true));
  link.conn->answer_pairing(true, link.now);
  link.collect();
  EXPECT_EQ(names(link.events), (Names{"HostReached"}));
  EXPECT_EQ(link.conn->state(), ConnectionState::Pairing);

  // Once revealed, the early answers count for nothing: a local yes alone waits.
  link.deliver(*link.host->pairing_reveal());
  link.conn->answer_pairing(true, link.now);
  link.collect();
  EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode"}));
  EXPECT_EQ(link.conn->state(), ConnectionState::Pairing);
  link.deliver(*link.host->pairing_answer(true));
  EXPECT_EQ(link.conn->state(), ConnectionState::Established);
}

TEST(ConnectionRefusal, EndsTheHandshakeWithItsReasonButNotAnEstablishedConnection) {
  struct Case {
    uint8_t reason;
    SessionError::Kind error;
  };
  // Reason 1 maps to PairingDeclined; every other reason tried, 0, 2 and 255, maps to SharingOff.
  const Case cases[] = {{1, SessionError::PairingDeclined},
                        {0, SessionError::SharingOff},
                        {2, SessionError::SharingOff},
                        {255, SessionError::SharingOff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // Instead of a reply.
    {
      Scenario s;
      s.refuse_with = c.reason;
      Link link(s);
      // The refusal takes the place of the reply, so Closed is the only event.
      link.pump();
      EXPECT_EQ(names(link.events), (Names{"Closed"}));
      EXPECT_EQ(link.closed_with()->kind, c.error);
    }
    // While pairing.
    {
      Scenario s;
      s.host_in_store = false;
      Link link(s);
      link.pump();
      // A refusal during pairing closes the connection after the code was shown.
      link.deliver(link.host->refusal(c.reason));
      EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode", "Closed"}));
      EXPECT_EQ(link.closed_with()->kind, c.error);
    }
    // Established: an unauthenticated refusal changes nothing.
    {
      Link link;
      link.pump();
      // Once established, the refusal leaves the events unchanged and the connection live.
      link.deliver(link.host->refusal(c.reason));
      EXPECT_EQ(names(link.events), (Names{"HostReached"}));
      EXPECT_TRUE(link.conn->live());
    }
  }
}

TEST(ConnectionHandshake, RepeatedAndLatePacketsChangeNothing) {
  Scenario s;
  s.host_in_store = false;
  Link link(s);
  link.pump();
  // The reply and the send counter are kept so replays can be checked against them later.
  auto first_reply = *link.host->last_reply();
  auto counter_before = link.conn->send_counter();

  // A second HelloReply (the same, or one from another host connection) is ignored.
  link.deliver(first_reply);
  Link other;
  other.pump();
  // A reply from another link's host is treated like a repeat of the first.
  link.deliver(*other.host->last_reply());
  EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode"}));
  EXPECT_TRUE(link.conn->take_datagrams().empty());

  // A second reveal after the good one, and the client's own packets echoed back.
  link.deliver(*link.host->pairing_reveal());
  // Every datagram the client sent, echoed back to it, must raise no event.
  for (const auto& d : link.sent) link.deliver(d);
  EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode"}));

  // The host's yes, replayed: the replay window drops the copy.
  auto yes = *link.host->pairing_answer(true);
  link.deliver(yes);
  // The duplicate host yes and the second local yes together add no second HostKey or
  // PairingResult.
  link.deliver(yes);
  link.conn->answer_pairing(true, link.now);
  link.conn->answer_pairing(true, link.now);
  link.collect();
  EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode", "HostKey", "PairingResult"}));
  // The counter grows by exactly two, so neither replay caused an extra sealed send.
  EXPECT_EQ(link.conn->send_counter(), counter_before + 2);  // StreamSetup, EnableAudio

  // After the handshake: late handshake packets are dropped.
  link.deliver(first_reply);
  link.deliver(*link.host->pairing_reveal());
  EXPECT_EQ(names(link.events).size(), 4u);
  EXPECT_TRUE(link.conn->live());
}

TEST(ConnectionHandshake, ADeadConnectionIgnoresEverything) {
  Scenario s;
  s.host_in_store = false;
  Link link(s);
  link.pump();
  // Only the first failure counts: the second raises no event and leaves the recorded error as
  // NotResponding.
  link.conn->fail(SessionError::NotResponding, link.now);
  link.conn->fail(SessionError::EndedByHost, link.now);
  link.collect();
  EXPECT_EQ(names(link.events), (Names{"HostReached", "PairingCode", "Closed"}));
  EXPECT_EQ(*link.closed_with(), SessionError(SessionError::NotResponding));
  EXPECT_EQ(*link.conn->error(), SessionError(SessionError::NotResponding));

  // Deliveries to a dead connection must not refresh last_receive, which stays at this value.
  auto silence_clock = link.conn->last_receive();
  link.deliver(*link.host->pairing_answer(true));
  link.deliver(link.host->refusal(1));
  link.conn->answer_pairing(true, link.now);
  link.collect();
  EXPECT_EQ(names(link.events).size(), 3u);
  EXPECT_EQ(link.conn->last_receive(), silence_clock);
  EXPECT_TRUE(link.conn->take_datagrams().empty());
}

TEST(ConnectionHandshake, OnlyDecodableOrSealedDatagramsCountAsTraffic) {
  Link link;
  auto start = link.conn->last_receive();

  link.now = 2s;
  // Neither datagram counts as traffic, so last_receive keeps its start value.
  link.conn->handle_datagram(Bytes{0x53, 0x45, 0x02}, link.now);
  link.conn->handle_datagram(Bytes{0x53, 0x45, 0x02, 0x07, 1, 2, 3}, link.now);  // control type in the clear
  EXPECT_EQ(link.conn->last_receive(), start);

  // Sealed header with garbage: dropped (no keys yet), but it is traffic.
  Bytes garbage{0x53, 0x45, 0x02, 0x30};
  // Padded to 30 bytes with 0xAB after the four header bytes.
  garbage.resize(30, 0xAB);
  link.now = 3s;
  link.conn->handle_datagram(garbage, link.now);
  // last_receive moves to 3 s even though nothing could be opened, the state stays Hello and no
  // event is raised.
  EXPECT_EQ(link.conn->last_receive(), 3s);
  EXPECT_EQ(link.conn->state(), ConnectionState::Hello);
  EXPECT_TRUE(link.conn->take_events().empty());

  // Established: garbage and a message under the wrong key are dropped silently.
  link.pump();
  ASSERT_TRUE(link.conn->live());
  link.deliver(garbage);
  Link other;
  other.pump();
  // The message is sealed by another link's host, so this connection cannot open it and
  // host_proven stays false.
  link.deliver(*other.host->seal(proto::ClipboardAck{}));
  EXPECT_EQ(names(link.events), (Names{"HostReached"}));
  EXPECT_FALSE(link.conn->host_proven());
}

TEST(ConnectionHandshake, ALowOrderHostKeyIsRefused) {
  // The Hello is drained and the reply is built by hand, without the host's handshake side, so
  // only the connection's checks on the reply's keys are exercised.
  Link link;
  (void)link.conn->take_datagrams();
  proto::HelloReply reply{link.host_identity.public_key, Key32{}, true, Key32{}};  // ephemeral key 0
  link.deliver(proto::encode_handshake_packet(reply));
  EXPECT_EQ(names(link.events), (Names{"Closed"}));
  EXPECT_EQ(*link.closed_with(), SessionError(SessionError::UnexpectedHost));
}

TEST(ConnectionHandshake, AnImpostorOfThePinnedKeyNeverProvesIt) {
  // Trusted and pinned on its word: established, but nothing it seals opens, so
  // no HostKey, and the client's own messages are useless to it.
  Scenario trusted;
  trusted.pin_host_key = true;
  trusted.impostor = true;
  Link link(trusted);
  link.pump();
  EXPECT_EQ(link.conn->state(), ConnectionState::Established);
  EXPECT_TRUE(link.host->messages().empty());
  // Both sealed client messages, StreamSetup and EnableAudio, failed to open at the impostor.
  EXPECT_EQ(link.host->sealed_dropped(), 2);
  link.deliver(*link.host->seal(proto::HostDetails{}));
  EXPECT_EQ(names(link.events), (Names{"HostReached"}));
  EXPECT_FALSE(link.conn->host_proven());

  // Pairing: the codes even match (the transcript is public), but its yes never opens.
  Scenario pairing = trusted;
  pairing.host_in_store = false;
  Link link2(pairing);
  link2.pump();
  ASSERT_EQ(names(link2.events), (Names{"HostReached", "PairingCode"}));
  link2.conn->answer_pairing(true, link2.now);
  link2.deliver(*link2.host->pairing_answer(true));
  // Both yeses were given, yet the connection stays in Pairing and nothing is recorded in the
  // store.
  EXPECT_EQ(link2.conn->state(), ConnectionState::Pairing);
  EXPECT_EQ(link2.store->trust_calls, 0);
  EXPECT_EQ(names(link2.events), (Names{"HostReached", "PairingCode"}));
}

TEST(ConnectionProbe, ATrustedHostIsPingedAndReportsReadyOnceProven) {
  Scenario s;
  s.probe = true;
  Link link(s);
  link.pump();
  EXPECT_EQ(link.conn->state(), ConnectionState::Established);
  // A probe sends only a Ping, with no StreamSetup or EnableAudio.
  EXPECT_EQ(link.message_types(), (std::vector<std::size_t>{kPing}));
  link.deliver(*link.host->seal(proto::ClipboardAck{}));
  // ProbeReady comes only after HostKey, that is after the host has sealed something that opened.
  EXPECT_EQ(names(link.events), (Names{"HostReached", "HostKey", "ProbeReady"}));
}

TEST(ConnectionProbe, AHostThatWouldNeedPairingIsNotAccepted) {
  Scenario s;
  s.probe = true;
  s.host_in_store = false;
  Link link(s);
  link.pump();
  // A probing connection will not pair: it closes with UnexpectedHost before any pairing nonce is
  // requested.
  EXPECT_EQ(names(link.events), (Names{"HostReached", "Closed"}));
  EXPECT_EQ(*link.closed_with(), SessionError(SessionError::UnexpectedHost));
  EXPECT_EQ(link.host->pairing_nonces(), 0);
}

TEST(ConnectionHandshake, ClosingSaysGoodbyeOnlyWhenEstablished) {
  Link established;
  established.pump();
  auto before = established.host->messages().size();
  // Closing an established connection queues a Goodbye and records Closed as the error, but raises
  // no Closed event.
  established.conn->close(established.now);
  established.pump();
  EXPECT_EQ(established.message_types(before), (std::vector<std::size_t>{kGoodbye}));
  EXPECT_EQ(*established.conn->error(), SessionError(SessionError::Closed));
  EXPECT_EQ(names(established.events), (Names{"HostReached"}));

  Scenario s;
  s.host_in_store = false;
  Link pairing(s);
  pairing.pump();
  // Closed while pairing: no datagram is queued, though the recorded error is still Closed.
  pairing.conn->close(pairing.now);
  EXPECT_TRUE(pairing.conn->take_datagrams().empty());
  EXPECT_EQ(*pairing.conn->error(), SessionError(SessionError::Closed));
}

TEST(ConnectionHandshake, EndingAConnectionEndsItsTransfersWithTheReasonFirst) {
  for (bool by_owner : {false, true}) {
    SCOPED_TRACE(by_owner ? "closed by the owner" : "failed");
    Link link;
    link.pump();
    auto& ft = link.conn->transfers();
    // Offers a 3000-byte file of value 7 on the established connection; the returned id must
    // reappear in the failure event.
    auto id = transfer::file_transfer_offer(ft, "notes.txt", std::make_unique<FileSourceBytes>(Bytes(3000, 7)),
                                            3000, static_cast<uint8_t>(transfer::TransferKind::File), link.now);
    link.conn->pump_transfers(link.now);
    link.pump();
    // Starting at index 2 skips StreamSetup and EnableAudio, leaving only the FileOffer.
    EXPECT_EQ(link.message_types(2), (std::vector<std::size_t>{17}));  // FileOffer
    // Pending transfer work sets a deadline 10 ms after now.
    EXPECT_EQ(link.conn->transfer_deadline(), std::optional<base::SessionTime>(link.now + 10ms));

    auto before = link.events.size();
    if (by_owner) {
      link.conn->close(link.now);
    } else {
      link.conn->fail(SessionError::NotResponding, link.now);
    }
    link.pump();
    std::vector<SessionEvent> tail(link.events.begin() + static_cast<std::ptrdiff_t>(before), link.events.end());
    // Both endings fail the transfer first; only fail adds a Closed event, since close raises
    // none.
    ASSERT_EQ(names(tail), by_owner ? (Names{"TransferFailed"}) : (Names{"TransferFailed", "Closed"}));
    const auto& failed = *tail[0].get_if<SessionEvent::TransferFailed>();
    EXPECT_EQ(failed.name, "notes.txt");
    EXPECT_EQ(failed.transfer_id, std::optional<uint32_t>(id));
    EXPECT_FALSE(failed.incoming);
    EXPECT_EQ(failed.error,
              transfer::TransferError::other(by_owner ? "session closed" : "the Mac isn't responding"));
    // Nothing about the transfer reaches the host; the owner's close says goodbye.
    EXPECT_EQ(link.message_types(3), by_owner ? (std::vector<std::size_t>{kGoodbye}) : std::vector<std::size_t>{});
  }
}

TEST(SessionErrorText, EveryKindHasItsText) {
  const std::pair<SessionError, const char*> cases[] = {
      {SessionError::Closed, "session closed"},
      {SessionError::EndedByHost, "the Mac ended the session"},
      {SessionError::NotResponding, "the Mac isn't responding"},
      {SessionError::PairingDeclined, "pairing declined on the Mac"},
      {SessionError::CodesMismatch, "the codes don't match: pairing canceled"},
      {SessionError::PairingVerificationFailed,
       "pairing verification failed (possible interference on the network)"},
      {SessionError::UnexpectedHost, "not the expected Mac"},
      {SessionError::SharingOff, "the Mac isn't accepting connections (sharing is off)"},
      {SessionError::network("no address"), "network: no address"},
      {SessionError::identity("store unreadable"), "identity: store unreadable"},
  };
  // Each kind, including the network and identity kinds built with detail text, must produce
  // exactly its expected message.
  for (const auto& [error, text] : cases) EXPECT_EQ(session_error_message(error), text);
}

}  // namespace
}  // namespace vt::client
