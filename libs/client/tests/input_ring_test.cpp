// The unacknowledged input of a connection: batching from the head, markers
// that hold the rest back, and acknowledgements across the 32-bit wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "vt/client/input_ring.h"
#include "vt/client/link_measure.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using proto::WireInputEvent;

WireInputEvent key(uint32_t sym) { return WireInputEvent::Key{sym, true}; }

std::vector<uint32_t> ids(const InputRing& ring) {
  std::vector<uint32_t> out;
  for (const auto& e : ring.entries()) out.push_back(e.id);
  return out;
}

TEST(InputRing, AcknowledgementsCompareIdsAcrossTheWrap) {
  struct Case {
    const char* name;
    std::vector<uint32_t> queued;
    uint32_t applied;
    std::vector<uint32_t> left;
  };
  const std::vector<Case> cases = {
      {"zero acknowledges nothing", {5, 6, 7}, 0, {5, 6, 7}},
      {"below every id", {5, 6, 7}, 4, {5, 6, 7}},
      {"in the middle", {5, 6, 7}, 6, {7}},
      {"above all", {5, 6, 7}, 100, {}},
      {"before the wrap", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0xFFFFFFFF, {0, 1}},
      // An unsigned comparison would keep 0xFFFFFFFE and 0xFFFFFFFF for ever.
      {"after the wrap", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2}, 1, {2}},
      {"an echo from far behind", {10, 11}, 0x90000000u, {10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRing ring;
    for (uint32_t id : c.queued) ring.push(id, key(id));
    ring.acknowledge(c.applied);
    EXPECT_EQ(ids(ring), c.left);
  }
}

TEST(InputRing, BatchesComeFromTheHeadAndStopAtAPendingMarker) {
  InputRing ring;
  for (uint32_t id = 1; id <= 60; ++id) ring.push(id, key(id));
  auto batch = ring.collect_input_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->first_id, 1u);
  EXPECT_EQ(batch->events.size(), InputLimits::max_batch);
  // Sending does not empty the ring.
  EXPECT_EQ(ring.collect_input_batch(), batch);

  InputRing held;
  held.push(1, key(1));
  held.push_marker(2, 10s);
  held.push(3, key(3));
  batch = held.collect_input_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.size(), 1u);  // up to the marker
  held.acknowledge(1);
  EXPECT_FALSE(held.collect_input_batch());  // the head is the pending marker
  held.forget_stale_inputs(15s);              // exactly 5 s: still waiting
  EXPECT_FALSE(held.collect_input_batch());
  held.forget_stale_inputs(15s + 1ns);
  batch = held.collect_input_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->first_id, 2u);
  ASSERT_EQ(batch->events.size(), 2u);
  EXPECT_EQ(batch->events[0], (WireInputEvent::ClipboardMarker{0, 0}));  // sent unfilled
  EXPECT_FALSE(held.take_pending(2));
}

TEST(InputRing, KeepsTheNewest4096) {
  InputRing ring;
  for (uint32_t id = 1; id <= 5000; ++id) ring.push(id, key(id));
  EXPECT_EQ(ring.size(), InputLimits::max_unacknowledged);
  EXPECT_EQ(ring.entries().front().id, 5000u - 4096u + 1u);
}

TEST(LinkMeasure, RoundTripAndClockOffsetFromTheFastestExchange) {
  ClockSync sync;
  sync.on_host_report(0, 5'000'000'000, 2'000'000'000);  // nothing echoed yet
  EXPECT_FALSE(sync.rtt_ns());
  sync.on_host_report(3'000'000'000, 5'000'000'000, 2'000'000'000);  // an echo from the future
  EXPECT_FALSE(sync.rtt_ns());

  // 30 ms, host clock 7 s ahead at the midpoint.
  sync.on_host_report(1'000'000'000, 8'015'000'000, 1'030'000'000);
  EXPECT_EQ(sync.rtt_ns(), 30'000'000u);
  EXPECT_EQ(sync.clock_offset_ns(), 7'000'000'000);
  // Another 30 ms exchange also sets the offset.
  sync.on_host_report(2'000'000'000, 9'016'000'000, 2'030'000'000);
  EXPECT_EQ(sync.clock_offset_ns(), 7'001'000'000);
  // A slower one updates the round trip only.
  sync.on_host_report(3'000'000'000, 1, 3'031'000'000);
  EXPECT_EQ(sync.rtt_ns(), 31'000'000u);
  EXPECT_EQ(sync.clock_offset_ns(), 7'001'000'000);
  // A negative host time leaves the offset as it was.
  sync.on_host_report(4'000'000'000, 0x8000000000000000ull, 4'010'000'000);
  EXPECT_EQ(sync.min_rtt_ns(), 10'000'000u);
  EXPECT_EQ(sync.clock_offset_ns(), 7'001'000'000);
}

TEST(LinkMeasure, LatencyJitterAndRate) {
  EXPECT_EQ(frame_latency_ms(2'000'000'000, 500'000'000, 2'480'000'000), 20.0);
  EXPECT_FALSE(frame_latency_ms(2'000'000'000, 500'000'000, 2'500'000'000));  // not later than the stamp
  EXPECT_FALSE(frame_latency_ms(1'000, -2'000, 0));                           // negative host time
  EXPECT_FALSE(frame_latency_ms(UINT64_MAX, 0, 0));                           // overflow

  ReportJitter jitter;
  std::vector<double> samples;
  EXPECT_EQ(jitter.take(samples, 1s), 0);  // no samples
  EXPECT_EQ(jitter.report_median_count(), 0u);
  samples = {12.0};
  EXPECT_EQ(jitter.take(samples, 2s), 0);  // one sample: median and percentile agree
  EXPECT_TRUE(samples.empty());
  for (int i = 0; i < 5; ++i) {
    samples = {10.0, 11.0, 30.0};
    jitter.take(samples, 3s + std::chrono::seconds(i));
  }
  samples = {40.0, 42.6, 41.0};
  EXPECT_EQ(jitter.take(samples, 8s), 30);  // median 41 against the 20th percentile 11
  samples = {40.0};
  // 10 s later only the medians from 3 s on count (2 s is dropped), 20th percentile of 8 is index 1.
  EXPECT_EQ(jitter.take(samples, 13s), 29);
  EXPECT_EQ(jitter.report_median_count(), 7u);

  EXPECT_EQ(receive_kbps(1000, 1.0), 8u);
  EXPECT_EQ(receive_kbps(1000, 0.001), 800u);  // at least 10 ms
  EXPECT_EQ(receive_kbps(UINT64_MAX, 0.01), UINT32_MAX);
}

}  // namespace
}  // namespace vt::client
