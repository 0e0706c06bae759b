// The session's decisions on a simulated clock: the candidate race, the
// hold-back of another key, promotion and the retry cycle, with `SessionCore`
// driven the way the session thread drives it, against in-memory Selka hosts
// (the test host's handshake) on a simulated network. Times are seconds.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gated_sink.h"
#include "support/selka_host_process.h"
#include "support/sim_network.h"
#include "vt/client/memory_trust_store.h"
#include "vt/client/receive_store.h"
#include "vt/client/session_core.h"
#include "vt/selka_host/host_handshake.h"

namespace vt::client {
namespace {

using testing::test_key;
using vt::test::at;

const crypto::KeyPair kClientKey = test_key(1);
const crypto::KeyPair kHostKey = test_key(2);
const crypto::KeyPair kOtherHostKey = test_key(3);

double seconds_of(base::SessionTime t) { return static_cast<double>(t.count()) / 1e9; }

class FixedIdentity final : public crypto::IdentitySource {
 public:
  std::expected<crypto::KeyPair, std::string> identity() override { return kClientKey; }
};

// A trust store whose saves wait for a gate (a disk that does not answer); a
// save on the thread that drives the core is counted instead of held.
class GatedTrustStore final : public crypto::TrustStore {
 public:
  GatedTrustStore(std::shared_ptr<crypto::TrustStore> inner, std::shared_ptr<vt::test::Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  bool is_trusted(const std::array<uint8_t, 32>& key) override { return inner_->is_trusted(key); }
  std::expected<void, std::string> trust(const std::array<uint8_t, 32>& key, std::string_view name) override {
    if (std::this_thread::get_id() == driver_) {
      ++saves_on_the_driver;
    } else {
      gate_->wait();
    }
    return inner_->trust(key, name);
  }
  std::atomic<int> saves_on_the_driver{0};

 private:
  std::shared_ptr<crypto::TrustStore> inner_;
  std::shared_ptr<vt::test::Gate> gate_;
  std::thread::id driver_ = std::this_thread::get_id();
};

// A Selka host behind one address: one handshake per client socket (connection id).
struct SimHost {
  crypto::KeyPair key = kHostKey;
  bool paired = true;         // holds the client as paired
  bool silent = false;        // hears everything, answers nothing
  double answer_from = 0;     // answers nothing before this time
  bool one_client = false;    // answers only the first client it heard
  std::optional<uint8_t> refuse;  // answers every Hello with a Refusal of this reason
  bool pinging = true;        // sends a sealed Ping every 100 ms to every handshake with keys
  double delay = 0.002;       // one way, each direction
  std::set<uint64_t> lost;    // connections whose datagrams are lost both ways (a path that broke)
  std::map<uint64_t, std::unique_ptr<selka_host::HostHandshake>> clients;
  std::vector<std::pair<double, uint64_t>> heard;  // (time, connection id) of every datagram

  selka_host::HostHandshake& client(uint64_t id) {
    auto& h = clients[id];
    if (!h) {
      selka_host::HostOptions options;
      options.identity = key;
      if (paired) options.paired_clients.insert(kClientKey.public_key);
      options.refuse_with = refuse;
      h = std::make_unique<selka_host::HostHandshake>(options);
    }
    return *h;
  }
  bool answers(uint64_t id, double now) const {
    if (silent || now < answer_from) return false;
    return !one_client || clients.empty() || clients.begin()->first == id;
  }
};

// A name resolves to these addresses (or fails), `delay` after it was asked.
struct SimName {
  std::expected<std::vector<net::SocketAddress>, std::string> result;
  double delay = 0.001;
};

net::SocketAddress address(uint16_t port) { return net::SocketAddress::v4({127, 0, 0, 1}, port); }

class SimSession {
 public:
  explicit SimSession(std::vector<Endpoint> endpoints, std::function<void(SessionConfig&)> adjust = {}) {
    (void)trust->trust(kHostKey.public_key, "Mac");
    SessionConfig config(std::move(endpoints), std::make_shared<FixedIdentity>(), trust);
    config.pinned_host_key = kHostKey.public_key;
    if (adjust) adjust(config);
    core = std::make_unique<SessionCore>(std::move(config), shared);
  }

  void start() {
    core->start(at(now));
    flush();
  }

  // Runs the simulated clock up to `until`.
  void run_until(double until) {
    for (int guard = 0; guard < 1'000'000; ++guard) {
      double next = next_ping_;
      if (auto w = core->next_wake()) next = std::min(next, seconds_of(*w));
      if (!queue_.empty()) next = std::min(next, queue_.top().at);
      if (next > until) break;
      now = std::max(now, next);
      while (!queue_.empty() && queue_.top().at <= now) {
        auto item = queue_.top();
        queue_.pop();
        item.run();
        flush();
      }
      if (next_ping_ <= now) {
        ping_hosts();
        next_ping_ = now + 0.1;
      }
      core->tick(at(now));
      flush();
    }
    now = until;
  }
  void run_for(double seconds) { run_until(now + seconds); }

  // A command of the owner, now.
  void command(SessionCommand c) {
    core->handle_command(std::move(c), at(now));
    flush();
  }

  // Host datagrams to connection `id`, through the network.
  void host_send(uint16_t port, uint64_t id, std::optional<proto::Bytes> datagram) {
    if (!datagram || hosts[port].lost.contains(id)) return;
    schedule(now + hosts[port].delay, [this, id, d = std::move(*datagram)] {
      if (!sockets.contains(id)) return;  // closed: its receive thread has ended
      core->handle_datagram(id, d, at(now));
    });
  }

  template <typename T>
  std::vector<std::pair<double, const T*>> events_of() const {
    std::vector<std::pair<double, const T*>> out;
    for (const auto& [t, e] : events)
      if (const T* v = e.template get_if<T>()) out.emplace_back(t, v);
    return out;
  }
  const Connection& current() const { return *core->connection(core->current().value()); }
  std::optional<uint16_t> current_port() const {
    if (!core->current()) return std::nullopt;
    return current().peer_addr().port();
  }
  // Connection ids opened toward a port.
  std::vector<uint64_t> ids_of(uint16_t port) const {
    std::vector<uint64_t> out;
    for (const auto& [id, addr] : opened)
      if (addr.port() == port) out.push_back(id);
    return out;
  }

  double now = 1.0;
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  std::unique_ptr<SessionCore> core;
  std::map<std::string, SimName> names;
  std::map<uint16_t, SimHost> hosts;
  std::set<uint16_t> unopenable;                    // ports whose socket cannot be opened
  std::map<uint64_t, net::SocketAddress> opened;   // every connection id ever opened
  std::map<uint64_t, net::SocketAddress> sockets;  // open now
  std::vector<std::pair<double, SessionEvent>> events;
  std::vector<double> resolves;  // when resolutions were asked for
  std::vector<std::pair<double, uint64_t>> closes;

 private:
  struct Item {
    double at;
    uint64_t seq;
    std::function<void()> run;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void schedule(double t, std::function<void()> f) { queue_.push(Item{t, seq_++, std::move(f)}); }

  // What the session thread does with the core's outputs and events.
  void flush() {
    for (;;) {
      std::vector<std::pair<uint64_t, std::string>> failed;
      for (auto& output : core->take_outputs()) {
        if (auto* r = output.get_if<SessionOutput::Resolve>()) {
          resolves.push_back(now);
          auto it = names.find(r->address);
          SimName name = it != names.end() ? it->second : SimName{std::unexpected("unknown name"), 0.001};
          schedule(now + name.delay, [this, i = r->endpoint_index, g = r->generation, result = name.result] {
            core->handle_resolved(SessionMessage::Resolved{i, g, result}, at(now));
          });
        } else if (auto* o = output.get_if<SessionOutput::Open>()) {
          if (unopenable.contains(o->address.port())) {
            failed.emplace_back(o->id, "no route");
            continue;
          }
          opened.emplace(o->id, o->address);
          sockets.emplace(o->id, o->address);
        } else if (auto* s = output.get_if<SessionOutput::Send>()) {
          auto it = sockets.find(s->id);
          if (it == sockets.end()) continue;
          const uint16_t port = it->second.port();  // every address has a host unless told otherwise
          schedule(now + hosts[port].delay, [this, port, id = s->id, d = s->bytes] { host_receive(port, id, d); });
        } else if (auto* c = output.get_if<SessionOutput::Close>()) {
          if (sockets.erase(c->id)) closes.emplace_back(now, c->id);
        }
      }
      for (auto& e : core->take_events()) events.emplace_back(now, std::move(e));
      if (core->finished() && !shut_down_) {
        shut_down_ = true;  // the thread's end: every remaining connection closes
        core->shutdown(at(now));
        continue;
      }
      if (failed.empty()) return;
      for (auto& [id, error] : failed) core->handle_open_failed(id, error, at(now));
    }
  }

  void host_receive(uint16_t port, uint64_t id, const proto::Bytes& datagram) {
    SimHost& host = hosts[port];
    if (host.lost.contains(id)) return;
    host.heard.emplace_back(now, id);
    if (!host.answers(id, now)) return;
    for (auto& reply : host.client(id).receive(datagram)) host_send(port, id, std::move(reply));
  }

  void ping_hosts() {
    for (auto& [port, host] : hosts) {
      if (!host.pinging || host.silent) continue;
      for (auto& [id, client] : host.clients)
        if (client->keys() && sockets.contains(id)) host_send(port, id, client->seal(proto::kPing));
    }
  }

  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  uint64_t seq_ = 0;
  double next_ping_ = 1.0;
  bool shut_down_ = false;
};

// One name resolving to three addresses: a silent one, a slow host and a fast
// host. The fast host's connection becomes current; the other two close.
TEST(SessionCore, TheFirstAddressToReachTheHostWins) {
  SimSession s({{"pc", false}});
  s.names["pc"] = {std::vector{address(1), address(2), address(3)}};
  s.hosts[1].silent = true;
  s.hosts[2].delay = 0.2;
  s.hosts[3].delay = 0.01;
  s.start();
  s.run_for(1.0);
  EXPECT_EQ(s.opened.size(), 3u);
  EXPECT_EQ(s.ids_of(1), std::vector<uint64_t>{1});
  EXPECT_EQ(s.ids_of(3), std::vector<uint64_t>{3});
  ASSERT_EQ(s.current_port(), 3);
  auto reached = s.events_of<SessionEvent::HostReached>();
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_TRUE(reached[0].second->known_key);
  EXPECT_EQ(reached[0].second->peer, address(3));
  EXPECT_NEAR(reached[0].first, 1.0 + 0.001 + 0.02, 1e-6);  // resolved, then one round trip
  EXPECT_EQ(s.events_of<SessionEvent::HostKey>().size(), 1u);
  EXPECT_EQ(s.core->connection_count(), 1u);
  EXPECT_EQ(s.sockets.size(), 1u);
  // The losers closed at the promotion; the silent address heard nothing but Hello, and
  // nothing at all after the promotion.
  for (const auto& [t, id] : s.closes) EXPECT_NEAR(t, reached[0].first, 1e-6);
  for (const auto& [t, id] : s.hosts[1].heard) EXPECT_LE(t, reached[0].first);
  EXPECT_TRUE(s.hosts[1].clients.empty());
  EXPECT_TRUE(s.events_of<SessionEvent::Closed>().empty());
}

// A host with another key where that is tolerated: held back exactly 1.5 s, then
// current; the events of the hold (its pairing code) follow `HostReached` in order.
// A host with the expected key that answers within the hold wins instead.
TEST(SessionCore, AnotherKeyIsHeldBackUnlessTheExpectedKeyAnswersInTime) {
  struct Case {
    const char* name;
    std::optional<double> expected_answers_at;  // none: no expected host
    bool expected_wins;
  };
  for (const Case& c : {Case{"alone", std::nullopt, false}, Case{"expected key within the hold", 2.0, true},
                        Case{"expected key too late", 2.8, false}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<vt::test::Gate>();
    std::shared_ptr<GatedTrustStore> gated;
    SimSession s({{"other", true}, {"expected", true}}, [&](SessionConfig& config) {
      gated = std::make_shared<GatedTrustStore>(config.trust_store, gate);
      config.trust_store = gated;
    });
    s.names["other"] = {std::vector{address(1)}};
    s.hosts[1].key = kOtherHostKey;
    s.hosts[1].paired = false;
    if (c.expected_answers_at) {
      s.names["expected"] = {std::vector{address(2)}};
      s.hosts[2].answer_from = *c.expected_answers_at;
    } else {
      s.names["expected"] = {std::unexpected("no such host")};
    }
    s.start();
    s.run_for(3.0);
    auto reached = s.events_of<SessionEvent::HostReached>();
    ASSERT_EQ(reached.size(), 1u);
    if (c.expected_wins) {
      EXPECT_EQ(s.current_port(), 2);
      EXPECT_TRUE(reached[0].second->known_key);
      EXPECT_TRUE(s.events_of<SessionEvent::PairingCode>().empty()) << "events of the held candidate leaked";
      EXPECT_TRUE(s.ids_of(1).size() == 1 && !s.sockets.contains(s.ids_of(1)[0]));
      continue;
    }
    ASSERT_EQ(s.current_port(), 1);
    EXPECT_FALSE(reached[0].second->known_key);
    // The other host's reply came one round trip after its resolution.
    EXPECT_NEAR(reached[0].first, 1.001 + 0.004 + 1.5, 1e-6);
    auto codes = s.events_of<SessionEvent::PairingCode>();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].first, reached[0].first);  // arrived during the hold, handed out after it
    EXPECT_EQ(codes[0].second->code, s.hosts[1].client(s.ids_of(1)[0]).pairing_code());
    EXPECT_EQ(s.core->connection_count(), 1u);

    // Both sides say yes: paired, trusted, and the key is the one proven.
    const uint64_t id = s.ids_of(1)[0];
    s.command(SessionCommand::AnswerPairing{true});
    s.host_send(1, id, s.hosts[1].client(id).pairing_answer(true));
    s.run_for(0.5);
    auto keys = s.events_of<SessionEvent::HostKey>();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].second->key, kOtherHostKey.public_key);
    auto results = s.events_of<SessionEvent::PairingResult>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].second->allowed);
    // The save waits for the disk on the writer's thread; the session went on without it.
    EXPECT_TRUE(gate->held_within(std::chrono::seconds(60)));
    EXPECT_EQ(gated->saves_on_the_driver, 0);
    EXPECT_EQ(s.current().state(), ConnectionState::Established);
    gate->release();
    // Recorded (and saved) by the session's writer thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!s.trust->is_trusted(kOtherHostKey.public_key) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(s.trust->is_trusted(kOtherHostKey.public_key));
    EXPECT_EQ(s.current().state(), ConnectionState::Established);
  }
}

// Connected to a host, the session is told the network changed. Nothing new answers
// (the host takes no second client): attempts 3.5 s apart up to 24 whole seconds into
// the cycle, each cut after 2.5 s; after 28 s the cycle ends. While the old path still
// carries data the session simply goes on; when it fell silent, it ends.
TEST(SessionCore, ARetryCycleThatFindsNothing) {
  for (bool old_path_lives : {true, false}) {
    SCOPED_TRACE(old_path_lives ? "old path lives" : "old path silent");
    SimSession s({{"pc", false}});
    s.names["pc"] = {std::vector{address(1)}};
    s.hosts[1].one_client = true;
    s.start();
    s.run_for(1.0);
    ASSERT_EQ(s.core->current(), 1u);
    const double cycle = s.now;
    s.command(SessionCommand::NetworkChanged{});
    // The old host stops talking 1.3 s before the cycle's end (its silence limit is far off).
    s.run_until(old_path_lives ? cycle + 29 : cycle + 26.7);
    s.hosts[1].pinging = old_path_lives;
    s.run_until(cycle + 29);

    ASSERT_EQ(s.resolves.size(), 9u);  // the start, then 8 attempts
    for (std::size_t i = 1; i < s.resolves.size(); ++i) {
      EXPECT_NEAR(s.resolves[i] - cycle, 3.5 * static_cast<double>(i - 1), 1e-6) << "attempt " << i;
    }
    EXPECT_EQ(s.core->attempts(), 8u);
    EXPECT_FALSE(s.core->retry_running());
    // Each attempt's candidate was cut 2.5 s after its attempt.
    std::vector<std::pair<double, uint64_t>> cuts;
    for (const auto& [t, id] : s.closes)
      if (id != 1) cuts.emplace_back(t, id);
    ASSERT_GE(cuts.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(cuts[i].first - s.resolves[i + 1], 2.5, 0.01);
    EXPECT_TRUE(s.events_of<SessionEvent::Reconnected>().empty());

    auto closed = s.events_of<SessionEvent::Closed>();
    if (old_path_lives) {
      EXPECT_TRUE(closed.empty());
      EXPECT_EQ(s.core->current(), 1u);
      // The old connection is still the session's: input reaches the old host.
      s.command(SessionCommand::Input{1, proto::WireInputEvent(proto::WireInputEvent::Key{0x63, true})});
      s.run_for(0.1);
      bool input = false;
      for (const auto& m : s.hosts[1].client(1).messages()) input |= std::holds_alternative<proto::InputBatch>(m);
      EXPECT_TRUE(input);
    } else {
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].second->error, SessionError(SessionError::NotResponding));
      EXPECT_NEAR(closed[0].first, cycle + 28, 0.01);
      EXPECT_TRUE(s.sockets.empty());
    }
  }
}

// A retry cycle that finds the host behind the same name: the new connection is
// current at the first attempt (`Reconnected`), the old one said goodbye. Started by
// `NetworkChanged`, or by the current connection's own stall when its path broke
// (the new connection then takes over once the old one stayed silent a moment
// longer). A host with another key
// than the one the first connection proved is never taken, though the session began
// without a pinned key and the store trusts both. A file on its way out over the
// replaced connection ends with it, reported.
TEST(SessionCore, ARetryCycleFindsTheHostAgain) {
  struct Case {
    const char* name;
    bool stall;  // the host falls silent instead of the owner's NetworkChanged
    bool other_key_later;
  };
  for (const Case& c : {Case{"network changed", false, false}, Case{"stalled", true, false},
                        Case{"another key behind the address", false, true}}) {
    SCOPED_TRACE(c.name);
    SimSession s({{"pc", false}}, [](SessionConfig& config) { config.pinned_host_key.reset(); });
    (void)s.trust->trust(kOtherHostKey.public_key, "Other");
    s.names["pc"] = {std::vector{address(1)}};
    s.start();
    s.run_for(1.0);
    ASSERT_EQ(s.core->current(), 1u);
    if (c.other_key_later) s.hosts[1].key = kOtherHostKey;
    // A file on its way out (this host never takes it) when the retry starts.
    s.command(SessionCommand::SendFile{"report.txt", std::make_unique<FileSourceBytes>(std::vector<uint8_t>(10, 'r')), 10});
    double cycle = s.now;
    if (c.stall) {
      s.hosts[1].lost.insert(1);
      s.run_for(1.5);
      auto stalled = s.events_of<SessionEvent::Stalled>();
      ASSERT_EQ(stalled.size(), 1u);
      cycle = stalled[0].first;
    } else {
      s.command(SessionCommand::NetworkChanged{});
    }
    s.run_for(2.0);
    auto again = s.events_of<SessionEvent::Reconnected>();
    if (c.other_key_later) {
      EXPECT_TRUE(again.empty());
      EXPECT_EQ(s.core->current(), 1u);
      ASSERT_TRUE(s.hosts[1].clients.contains(2)) << "the retry cycle never reached the address";
      EXPECT_FALSE(s.sockets.contains(2)) << "the candidate with another key was not closed";
      EXPECT_EQ(s.hosts[1].client(2).phase(), selka_host::HostPhase::Replied);
      EXPECT_TRUE(s.events_of<SessionEvent::TransferFailed>().empty()) << "the kept connection's file was ended";
      continue;
    }
    ASSERT_EQ(again.size(), 1u);
    // The replaced connection's file ended with it, and the owner heard so.
    auto failed = s.events_of<SessionEvent::TransferFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second->name, "report.txt");
    EXPECT_FALSE(failed[0].second->incoming);
    EXPECT_EQ(failed[0].second->error, transfer::TransferError::other("session closed"));
    EXPECT_LE(failed[0].first, again[0].first);
    EXPECT_EQ(again[0].second->peer, address(1));
    const double confirm = c.stall ? seconds_of(SessionLimits::stall_confirm) : 0.0;
    EXPECT_NEAR(again[0].first, cycle + 0.001 + 0.004 + confirm, 1e-6);
    EXPECT_EQ(s.core->current(), 2u);
    EXPECT_FALSE(s.core->retry_running());
    EXPECT_FALSE(s.sockets.contains(1));
    if (!c.stall) {  // (a broken path carries no goodbye)
      bool goodbye = false;
      for (const auto& m : s.hosts[1].client(1).messages()) goodbye |= std::holds_alternative<proto::Goodbye>(m);
      EXPECT_TRUE(goodbye) << "the old connection did not say goodbye";
    }
    EXPECT_TRUE(s.events_of<SessionEvent::Closed>().empty());
  }
}

// A host that was only slow (a busy PC, a paused network) falls silent past the
// stall and then answers the cycle's new connection and the old one at once, in
// either order. The old connection stays: its file on its way out goes on, the
// candidate closes and the cycle ends, and the owner hears that the session is
// back (`Reconnected` with the old connection's address; a still screen sends
// no frame that would clear its "Reconnecting…"). A later stall of a path that
// really broke still finds the host again.
TEST(SessionCore, AStallOfASlowHostKeepsTheConnection) {
  for (bool old_first : {false, true}) {
    SCOPED_TRACE(old_first ? "the old connection is heard first" : "the new connection is answered first");
    SimSession s({{"pc", false}});
    s.names["pc"] = {std::vector{address(1)}};
    s.start();
    s.run_for(1.0);
    ASSERT_EQ(s.core->current(), 1u);
    s.command(SessionCommand::SendFile{"report.txt", std::make_unique<FileSourceBytes>(std::vector<uint8_t>(10, 'r')), 10});
    s.hosts[1].pinging = false;
    s.run_for(1.5);
    auto stalled = s.events_of<SessionEvent::Stalled>();
    ASSERT_EQ(stalled.size(), 1u);
    ASSERT_TRUE(s.core->retry_running());
    // The host runs again: it answers the new connection 5 ms after the stall;
    // its next Ping on the old connection arrives 2 ms before that, or 47 ms after.
    s.run_until(stalled[0].first + (old_first ? 0.001 : 0.050));
    s.host_send(1, 1, s.hosts[1].client(1).seal(proto::kPing));
    s.hosts[1].pinging = true;
    s.run_for(1.0);
    auto back = s.events_of<SessionEvent::Reconnected>();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second->peer, address(1));
    EXPECT_EQ(s.core->current(), 1u);
    EXPECT_FALSE(s.core->retry_running());
    ASSERT_TRUE(s.hosts[1].clients.contains(2)) << "the cycle never tried the host";
    EXPECT_FALSE(s.sockets.contains(2)) << "the candidate was not closed";
    EXPECT_TRUE(s.sockets.contains(1));
    EXPECT_TRUE(s.events_of<SessionEvent::TransferFailed>().empty()) << "the kept connection's file was ended";
    EXPECT_TRUE(s.events_of<SessionEvent::Closed>().empty());

    // Later the old path breaks for good: the next stall reconnects.
    s.hosts[1].lost.insert(1);
    s.run_for(3.0);
    ASSERT_EQ(s.events_of<SessionEvent::Stalled>().size(), 2u);
    EXPECT_EQ(s.events_of<SessionEvent::Reconnected>().size(), 2u);
    EXPECT_NE(s.core->current(), 1u);
  }
}

// Answers of an attempt that arrive after it was cut are ignored, even with a valid address.
TEST(SessionCore, AnAnswerAfterItsAttemptWasCutIsIgnored) {
  SimSession s({{"pc", false}});
  s.names["pc"] = {std::vector{address(1)}};
  s.start();
  s.run_for(1.0);
  ASSERT_EQ(s.core->current(), 1u);
  s.names["pc"].delay = 2.6;
  s.command(SessionCommand::NetworkChanged{});
  s.run_for(6.0);
  EXPECT_EQ(s.opened.size(), 1u) << "a late answer opened a candidate";
  EXPECT_EQ(s.resolves.size(), 3u);
  EXPECT_TRUE(s.core->retry_running());
  EXPECT_EQ(s.core->current(), 1u);
}

// Input sent before any connection is current reaches the host after the promotion,
// in order and before input sent afterwards; a file offered meanwhile is refused.
TEST(SessionCore, CommandsBeforePromotionAreKeptOrRefused) {
  SimSession s({{"pc", false}});
  s.names["pc"] = {std::vector{address(1)}};
  s.hosts[1].answer_from = 1.5;
  s.start();
  s.run_for(0.2);
  for (uint32_t id = 1; id <= 5; ++id)
    s.command(SessionCommand::Input{id, proto::WireInputEvent(proto::WireInputEvent::Key{0x61 + id, true})});
  s.command(SessionCommand::SendFile{"notes.txt", nullptr, 10});
  // Settings given after the candidate opened are the ones its setup carries.
  StreamParams stream;
  stream.max_kbps = 12345;
  s.command(SessionCommand::SetStreamParams{stream});
  s.command(SessionCommand::Resize{800, 600});
  EXPECT_TRUE(s.events_of<SessionEvent::StreamRestarted>().empty());
  auto failed = s.events_of<SessionEvent::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].second->error, transfer::TransferError::other("not connected"));
  s.run_until(2.0);
  ASSERT_TRUE(s.core->current());
  s.command(SessionCommand::Input{6, proto::WireInputEvent(proto::WireInputEvent::Key{0x7a, true})});
  s.run_for(0.5);
  std::vector<uint32_t> ids;
  for (const auto& m : s.hosts[1].client(1).messages())
    if (auto* batch = std::get_if<proto::InputBatch>(&m))
      for (uint32_t i = 0; i < batch->events.size(); ++i)
        if (ids.empty() || batch->first_id + i > ids.back()) ids.push_back(batch->first_id + i);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  const proto::StreamSetup* setup = nullptr;
  for (const auto& m : s.hosts[1].client(1).messages())
    if (auto* st = std::get_if<proto::StreamSetup>(&m); st && !setup) setup = st;
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->max_kbps, 12345u);
  EXPECT_EQ(setup->viewport_width, 800);
  EXPECT_EQ(setup->viewport_height, 600);
}

// Endings without any connection, each with its error, once, at its time.
TEST(SessionCore, EndingsWhileConnecting) {
  struct Case {
    const char* name;
    std::function<void(SimSession&)> setup;
    SessionError expected;
    double at;  // session time of the end
  };
  std::vector<Case> cases{
      {"the name does not resolve", [](SimSession& s) { s.names["pc"] = {std::unexpected("no such host")}; },
       SessionError::network("no such host"), 1.001},
      {"the name resolves to nothing", [](SimSession& s) { s.names["pc"] = {std::vector<net::SocketAddress>{}}; },
       SessionError::network("no address"), 1.001},
      {"no socket", [](SimSession& s) {
         s.names["pc"] = {std::vector{address(1)}};
         s.unopenable.insert(1);
       },
       SessionError::network("no route"), 1.001},
      {"the connect time limit", [](SimSession& s) {
         s.names["pc"] = {std::vector{address(1)}};
         s.hosts[1].silent = true;
       },
       SessionError::NotResponding, 1.0 + 3.0},
      {"the only candidate is refused", [](SimSession& s) {
         s.names["pc"] = {std::vector{address(1)}};
         s.hosts[1].refuse = 0;
       },
       SessionError::SharingOff, 1.005},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession s({{"pc", false}}, [](SessionConfig& config) { config.connect_timeout = std::chrono::seconds(3); });
    c.setup(s);
    s.start();
    s.run_until(10);
    auto closed = s.events_of<SessionEvent::Closed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(s.events.back().second.is<SessionEvent::Closed>()) << "Closed is not last";
    EXPECT_EQ(closed[0].second->error, c.expected);
    EXPECT_NEAR(closed[0].first, c.at, 0.01);
    EXPECT_TRUE(s.sockets.empty());
    EXPECT_FALSE(s.core->next_wake());
  }
}

// `Close` while candidates are connecting closes every one at once; later datagrams are ignored.
TEST(SessionCore, CloseWhileConnecting) {
  SimSession s({{"pc", false}});
  s.names["pc"] = {std::vector{address(1), address(2)}};
  s.hosts[1].answer_from = 1.5;
  s.hosts[2].answer_from = 1.5;
  s.start();
  s.run_for(0.2);
  ASSERT_EQ(s.sockets.size(), 2u);
  s.command(SessionCommand::Close{});
  s.command(SessionCommand::Close{});
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events_of<SessionEvent::Closed>().at(0).second->error, SessionError(SessionError::Closed));
  EXPECT_TRUE(s.sockets.empty());
  EXPECT_EQ(s.core->connection_count(), 0u);
  s.core->handle_datagram(1, s.hosts[1].client(1).refusal(0), at(s.now));
  EXPECT_TRUE(s.core->take_events().empty());
}

}  // namespace
}  // namespace vt::client
