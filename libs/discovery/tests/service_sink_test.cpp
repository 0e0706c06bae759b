/*
 * Drives ServiceSink with found and removed service changes and checks what lands in the shared
 * directory, the generation counter, the repaint count, and the tailnet lookups the sink starts
 * for found names. GatedResolver stands in for name resolution and holds each lookup until
 * released, so tests can count lookups in flight; SinkFixture wires it and a changeable own
 * tailnet address into a TailnetLookup. Lookups finish on other threads, so tests poll the
 * generation or the running count against 60 s deadlines before reading results.
 */
#include "vt/discovery/service_sink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <thread>

#include <fmt/core.h>

#include "support/addresses.h"
#include "vt/testing/wait.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;

using test::t0;

using test::v4;

// Each found service has one LAN address, the TXT pair p=mac and port 5960; only the name varies.
ServiceChange found(std::string name) {
  return {ServiceChange::Found{BrowsedService{std::move(name), {v4(192, 168, 1, 2)}, {{"p", "mac"}}, 5960}}};
}
ServiceChange removed(std::string name) { return {ServiceChange::Removed{std::move(name)}}; }

// A resolver that holds every lookup until released, counting those in progress.
struct GatedResolver {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int peak = 0;
  std::vector<std::string> asked;
  // One LAN and one tailnet address; the tests expect only the tailnet one to be recorded for the
  // service.
  std::optional<std::vector<IpAddress>> answer = std::vector<IpAddress>{v4(192, 168, 1, 20), v4(100, 101, 102, 103)};

  // Records the label and raises the running count and peak before blocking, then notifies so
  // wait_asked sees the label at once; the count drops only after release.
  std::optional<std::vector<IpAddress>> resolve(const std::string& label) {
    std::unique_lock lock(m);
    asked.push_back(label);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    cv.notify_all();
    return answer;
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // True as soon as n labels have been asked, false after 60 s.
  bool wait_asked(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return asked.size() >= n; });
  }
};

struct SinkFixture : ::testing::Test {
  std::shared_ptr<DiscoveryShared> shared = std::make_shared<DiscoveryShared>();
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<GatedResolver> resolver = std::make_shared<GatedResolver>();
  std::optional<IpAddress> own = v4(100, 100, 1, 1);

  void SetUp() override {
    shared->repaint = std::make_shared<const std::function<void()>>([r = repaints] { ++*r; });
  }
  // The sink reads `own` through the fixture at lookup time, so a test may change it between
  // calls.
  ServiceSink make(std::size_t max_running = kMaxTailnetLookups) {
    TailnetLookup l;
    l.own_tailnet_address = [this] { return own; };
    l.resolve = [r = resolver](const std::string& s) { return r->resolve(s); };
    l.answer_wait = 20s;
    l.max_running = max_running;
    return ServiceSink(shared, l);
  }
  // Polls every 5 ms; false after 60 s without reaching n.
  bool wait_generation(uint64_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (shared->generation.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(SinkFixture, FoundAndRemovedFollowTheGenerationRule) {
  // With no own tailnet address no lookups start, so every bump below comes from a change itself.
  own.reset();  // no tailnet: no probes
  auto sink = make();
  // false files the service under selka_services and true under vnc_services; each applied change
  // bumps the generation and repaints once.
  sink.apply_service_change(false, found("Studio"), t0);
  sink.apply_service_change(true, found("Studio"), t0);
  EXPECT_EQ(shared->generation.load(), 2u);
  EXPECT_EQ(repaints->load(), 2);
  {
    auto d = shared->directory.lock();
    EXPECT_EQ(d->selka_services.count("Studio"), 1u);
    EXPECT_EQ(d->vnc_services.count("Studio"), 1u);
  }
  sink.apply_service_change(false, removed("Studio"), t0);
  sink.apply_service_change(false, removed("Nobody"), t0);  // no change, still a bump
  EXPECT_EQ(shared->generation.load(), 4u);
  EXPECT_EQ(repaints->load(), 4);
  {
    auto d = shared->directory.lock();
    EXPECT_TRUE(d->selka_services.empty());
    EXPECT_EQ(d->vnc_services.size(), 1u);
  }
  // Poisoned lock: no change, but the bump and the repaint still happen.
  shared->directory.poison();
  sink.apply_service_change(false, found("Other"), t0);
  EXPECT_EQ(shared->generation.load(), 5u);
  shared->directory.clear_poison();
  EXPECT_TRUE(shared->directory.lock()->selka_services.empty());
  // After stop: dropped.
  shared->stop.store(true);
  sink.apply_service_change(false, found("Late"), t0);
  EXPECT_EQ(shared->generation.load(), 5u);
  EXPECT_EQ(sink.running_lookups(), 0u);
}

TEST_F(SinkFixture, ProbeThrottleAndRecordedTailnetName) {
  auto sink = make();
  resolver->release();
  sink.apply_service_change(false, found("Studio Mac"), t0);
  // Generation 2 is the announcement plus the recorded lookup result, so waiting for it means the
  // name is stored.
  ASSERT_TRUE(wait_generation(2));
  EXPECT_EQ(shared->directory.lock()->tailnet_names.at("Studio Mac"), "100.101.102.103");
  // The label is the service name lowercased with the space folded to a hyphen.
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"studio-mac"});
  // Same name within 60 s, across both maps: no new probe.
  sink.apply_service_change(true, found("Studio Mac"), t0 + 30s);
  // Exactly 60 s after the first probe still counts as within the window.
  sink.apply_service_change(false, found("Studio Mac"), t0 + 60s);
  // 61 s after the first probe: a second one.
  sink.apply_service_change(false, found("Studio Mac"), t0 + 61s);
  ASSERT_TRUE(resolver->wait_asked(2));
  // 2 from the first round, 3 for these announcements and 1 for the second result gives 6.
  ASSERT_TRUE(wait_generation(6));
  std::lock_guard lock(resolver->m);
  EXPECT_EQ(resolver->asked.size(), 2u);
}

TEST_F(SinkFixture, NoTailnetOrEmptyLabelOrNoTailnetAnswerRecordsNothing) {
  own.reset();
  auto sink = make();
  resolver->release();
  sink.apply_service_change(false, found("A"), t0);
  own = v4(100, 100, 1, 1);
  // No probe time was recorded, so the next announcement probes.
  resolver->answer = std::vector<IpAddress>{v4(192, 168, 1, 20)};
  // The answer now holds no tailnet address, so this lookup runs but records nothing.
  sink.apply_service_change(false, found("A"), t0 + 1s);
  ASSERT_TRUE(resolver->wait_asked(1));
  sink.apply_service_change(false, found("!!!"), t0 + 2s);  // folds to an empty label: never looked up
  auto until = std::chrono::steady_clock::now() + 60s;
  while (sink.running_lookups() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Waiting for the running count to drop makes sure the lookup finished before the directory is
  // read.
  EXPECT_EQ(sink.running_lookups(), 0u);
  EXPECT_TRUE(shared->directory.lock()->tailnet_names.empty());
  std::lock_guard lock(resolver->m);
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"a"});
}

TEST_F(SinkFixture, ABurstOfAnnouncementsRunsABoundedNumberOfLookupsAndQueuesTheRest) {
  TailnetLookup l;
  l.own_tailnet_address = [this] { return own; };
  l.resolve = [r = resolver](const std::string& s) { return r->resolve(s); };
  l.answer_wait = 20s;
  l.max_running = 3;
  l.max_queued = 10;
  ServiceSink sink(shared, l);
  for (int i = 0; i < 200; ++i) sink.apply_service_change(false, found("host" + std::to_string(i)), t0);
  ASSERT_TRUE(resolver->wait_asked(3));
  // The resolver is still closed, so exactly three lookups are blocked while the other
  // announcements wait in the queue or find it full.
  EXPECT_LE(sink.running_lookups(), 3u);
  {
    std::lock_guard lock(resolver->m);
    EXPECT_EQ(resolver->asked.size(), 3u);
  }
  resolver->release();
  // The three running and the ten queued are probed; the rest found the queue full.
  ASSERT_TRUE(resolver->wait_asked(13));
  auto until = std::chrono::steady_clock::now() + 60s;
  while (sink.running_lookups() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sink.running_lookups(), 0u);
  {
    std::lock_guard lock(resolver->m);
    EXPECT_LE(resolver->peak, 3);
    std::set<std::string> want;
    for (int i = 0; i < 13; ++i) want.insert("host" + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(resolver->asked.begin(), resolver->asked.end()), want);  // in any order
    EXPECT_EQ(resolver->asked.size(), 13u);
  }
  EXPECT_EQ(shared->directory.lock()->tailnet_names.size(), 13u);
  // A name that found the queue full is probed on its next announcement.
  sink.apply_service_change(false, found("host150"), t0 + 1s);
  // host150 got no probe time when the queue was full, so an announcement one second later still
  // probes.
  ASSERT_TRUE(resolver->wait_asked(14));
  std::lock_guard lock(resolver->m);
  EXPECT_EQ(resolver->asked.back(), "host150");
}

// More computers than lookup places announced at once through the real cache:
// every one of them gets its tailnet address, none waits for a second
// announcement.
TEST_F(SinkFixture, EveryComputerAnnouncedAtStartGetsItsTailnetAddress) {
  // This sink keeps the default max_running and a resolver that takes 100 ms instead of the gated
  // one.
  TailnetLookup l;
  l.own_tailnet_address = [this] { return own; };
  std::atomic<int> at_once{0}, peak{0};
  l.resolve = [&](const std::string& label) -> std::optional<std::vector<IpAddress>> {
    peak = std::max(peak.load(), ++at_once);
    std::this_thread::sleep_for(100ms);  // a resolver that takes its time
    --at_once;
    // The label for "Mac 3" folds to "mac-3", so the number after the hyphen picks the answer,
    // here 100.101.0.3.
    int n = std::stoi(label.substr(label.find('-') + 1));
    return std::vector<IpAddress>{v4(100, 101, 0, static_cast<uint8_t>(n))};
  };
  ServiceSink sink(shared, l);
  // Per computer the records carry PTR, SRV, TXT and address, enough for the cache to report each
  // instance as found in one update.
  ServiceCache cache = new_service_cache("_selka._udp.local.");
  std::vector<BrowseRecord> records;
  constexpr int kComputers = 11;
  for (int i = 0; i < kComputers; ++i) {
    std::string instance = "Mac " + std::to_string(i) + "._selka._udp.local";
    std::string host = "mac" + std::to_string(i) + ".local";
    records.push_back({"_selka._udp.local", 4500, BrowseRecord::Ptr{instance}});
    records.push_back({instance, 120, BrowseRecord::Srv{host, 5960}});
    records.push_back({instance, 4500, BrowseRecord::Txt{{"p=mac"}}});
    records.push_back({host, 120, BrowseRecord::Address{v4(192, 168, 1, static_cast<uint8_t>(10 + i))}});
  }
  auto update = dnssd_apply_records(cache, records, t0);
  ASSERT_EQ(update.changes.size(), static_cast<std::size_t>(kComputers));
  for (const auto& change : update.changes) sink.apply_service_change(false, change, t0);
  // The streamed count shows how far the names got if the wait times out.
  ASSERT_TRUE(vt::testing::wait_until([&] { return shared->directory.lock()->tailnet_names.size() == kComputers; }))
      << shared->directory.lock()->tailnet_names.size();
  auto names = shared->directory.lock()->tailnet_names;
  for (int i = 0; i < kComputers; ++i) EXPECT_EQ(names["Mac " + std::to_string(i)], fmt::format("100.101.0.{}", i));
  // The lookups ran alongside each other yet never exceeded the limit.
  EXPECT_LE(peak.load(), static_cast<int>(kMaxTailnetLookups));
}

}  // namespace
}  // namespace vt::discovery
