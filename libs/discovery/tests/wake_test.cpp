/*
 * Checks that a computer with no parseable wake address starts no wake thread, and that wake
 * targets come back in ascending address order.
 */
#include "vt/discovery/wake.h"

#include <gtest/gtest.h>

namespace vt::discovery {
namespace {

using vt::store::IpAddress;

TEST(Wake, NoValidMacStartsNothingAndTargetsAreSorted) {
  vt::store::Computer c;
  c.name = "x";
  // Each text fails: five parts, a part that does not read as hex, and an empty part that leaves
  // only five.
  c.wake_addresses = {"a4:83:e7:0b:1c", "zz:83:e7:0b:1c:2d", "a4::e7:0b:1c:2d"};
  EXPECT_FALSE(start_wake_thread(c));
  c.host = "192.168.1.9:5960";
  c.local_address = "10.0.0.5";
  std::vector<IpAddress> bcast{IpAddress::from_v4({192, 168, 1, 255}), IpAddress::from_v4({10, 0, 255, 255})};
  using A = Ipv4Address;
  EXPECT_EQ(wake_targets(c, bcast), (std::vector<A>{{10, 0, 0, 5}, {10, 0, 255, 255}, {192, 168, 1, 9},
                                                    {192, 168, 1, 255}, {255, 255, 255, 255}}));
  c.host = "100.64.1.1";
  c.local_address = "fe80::1";
  // This host and an IPv6 local address add no target, so only the limited broadcast is left.
  EXPECT_EQ(wake_targets(c, {}), (std::vector<A>{{255, 255, 255, 255}}));
}

}  // namespace
}  // namespace vt::discovery
