#pragma once
// Measurements a connection takes of its link to the host:
//
// - `ClockSync`: round trip and host clock offset from `HostReport`s. The host
//   echoes the client time of the last `ReceiverReport` it got; the round trip
//   is the session time now minus that echo. The clock offset (host clock minus
//   session clock) is taken only at the fastest exchange seen so far, where the
//   host's reading is closest to the midpoint of the exchange.
// - `frame_latency_ms`: how long ago, on the host's clock, a frame was stamped.
// - `ReportJitter`: the jitter figure of the receiver reports: the median of
//   the latencies since the last report against the 20th percentile of the
//   medians of the last 10 s.
// - `receive_kbps`: the receive rate of a report.
//
// Pure values and small passive objects; times are passed in.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "vt/base/clock.h"

namespace vt::client {

class ClockSync {
 public:
  // One `HostReport` received at `now_ns` (session time in nanoseconds).
  void on_host_report(uint64_t echo_ns, uint64_t host_time_ns, uint64_t now_ns);

  std::optional<uint64_t> rtt_ns() const { return rtt_; }
  uint64_t min_rtt_ns() const { return min_rtt_; }
  std::optional<int64_t> clock_offset_ns() const { return clock_offset_; }

 private:
  std::optional<uint64_t> rtt_;
  uint64_t min_rtt_ = UINT64_MAX;
  std::optional<int64_t> clock_offset_;
};

// (at + offset - timestamp) in milliseconds, when at + offset neither
// overflows nor is negative and is later than `timestamp`; none otherwise.
std::optional<double> frame_latency_ms(uint64_t at_ns, int64_t clock_offset_ns, uint64_t timestamp_ns);

// The median of a list: the element at index count / 2 after sorting; none when empty.
std::optional<double> median_of(std::vector<double> samples);

class ReportJitter {
 public:
  // How far back the medians of earlier reports count.
  static constexpr base::SessionTime window = std::chrono::seconds(10);

  // Takes the latencies gathered since the last report (emptying `samples`) and
  // gives the jitter in milliseconds (0..65535); 0 without samples.
  uint16_t take(std::vector<double>& samples, base::SessionTime now);

  std::size_t report_median_count() const { return report_medians_.size(); }

 private:
  std::deque<std::pair<base::SessionTime, double>> report_medians_;
};

// Bytes over the elapsed seconds (at least 0.01 s) in kbit/s, truncated and
// clamped to 32 bits.
uint32_t receive_kbps(uint64_t bytes, double elapsed_seconds);

}  // namespace vt::client
