#pragma once
// Small builders the discovery tests share.
#include <chrono>
#include <cstdint>

#include "vt/discovery/dnssd_cache.h"
#include "vt/store/ip_address.h"

namespace vt::discovery::test {

inline store::IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return store::IpAddress::from_v4({a, b, c, d});
}

// A fixed start for the tests' simulated clock.
inline const Clock::time_point t0 = Clock::time_point{} + std::chrono::seconds(1000);

}  // namespace vt::discovery::test
