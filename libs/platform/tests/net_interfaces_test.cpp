#include "vt/platform/net_interfaces.h"

#include <gtest/gtest.h>

namespace vt::platform {
namespace {

// Runs inside the test namespace, where only loopback is up.
TEST(NetInterfaces, LoopbackIsListedWithItsNetmask) {
  auto list = read_interfaces();
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& e : *list) {
    if (e.address == IpBytes{false, {127, 0, 0, 1}}) {
      found = true;
#ifndef _WIN32
      EXPECT_EQ(e.name, "lo");
#else
      EXPECT_FALSE(e.name.empty());
#endif
      EXPECT_EQ(e.netmask, (std::array<uint8_t, 4>{255, 0, 0, 0}));
      EXPECT_FALSE(e.point_to_point);
      EXPECT_FALSE(e.broadcast);  // loopback has no broadcast address
    }
  }
  EXPECT_TRUE(found);
  auto resolved = resolve_host_addresses("localhost");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->empty());
}

}  // namespace
}  // namespace vt::platform
