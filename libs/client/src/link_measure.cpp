/*
 * Derives link figures for reports: a host clock offset from the lowest round trip seen, frame
 * latency measured on the host's clock, a jitter value from recent medians, and a receive rate in
 * kilobits per second.
 */
#include "vt/client/link_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vt::client {

void ClockSync::on_host_report(uint64_t echo_ns, uint64_t host_time_ns, uint64_t now_ns) {
  // An echo of 0 (nothing echoed yet) or from the future gives no round trip.
  if (echo_ns == 0 || echo_ns > now_ns) return;
  uint64_t rtt = now_ns - echo_ns;
  rtt_ = rtt;
  // Only a round trip no longer than the best so far updates the offset, because the host time is
  // assumed to fall at the trip's midpoint. Example: echo 100 and now 140 give rtt 40 and midpoint
  // 120, and a host time of 1120 gives an offset of 1000.
  if (rtt > min_rtt_) return;
  min_rtt_ = rtt;
  auto host_time = static_cast<int64_t>(host_time_ns);
  if (host_time < 0) return;
  auto midpoint = static_cast<int64_t>(echo_ns + rtt / 2);
  if (midpoint < 0) return;
  clock_offset_ = host_time - midpoint;
}

std::optional<double> frame_latency_ms(uint64_t at_ns, int64_t clock_offset_ns, uint64_t timestamp_ns) {
  if (at_ns > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t host_now = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(at_ns), clock_offset_ns, &host_now)) return std::nullopt;
  if (host_now < 0 || static_cast<uint64_t>(host_now) <= timestamp_ns) return std::nullopt;
  return static_cast<double>(static_cast<uint64_t>(host_now) - timestamp_ns) / 1'000'000.0;
}

std::optional<double> median_of(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

uint16_t ReportJitter::take(std::vector<double>& samples, base::SessionTime now) {
  if (samples.empty()) return 0;
  std::vector<double> taken;
  taken.swap(samples);
  double current = *median_of(std::move(taken));
  report_medians_.emplace_back(now, current);
  while (!report_medians_.empty() && now - report_medians_.front().first > window) report_medians_.pop_front();
  std::vector<double> recent;
  recent.reserve(report_medians_.size());
  for (const auto& m : report_medians_) recent.push_back(m.second);
  std::sort(recent.begin(), recent.end());
  // Jitter is how far the current median sits above the 20th percentile of the medians within
  // window. Medians 10, 12 and 30 give p20 = 10, so with 30 current the jitter is 20.
  double p20 = recent[recent.size() / 5];
  double jitter = std::round(current - p20);
  return static_cast<uint16_t>(std::clamp(jitter, 0.0, 65535.0));
}

uint32_t receive_kbps(uint64_t bytes, double elapsed_seconds) {
  double rate = static_cast<double>(bytes) * 8.0 / std::max(elapsed_seconds, 0.01) / 1000.0;
  rate = std::trunc(rate);
  if (!(rate >= 0)) return 0;
  if (rate >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(rate);
}

}  // namespace vt::client
