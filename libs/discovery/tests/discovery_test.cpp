#include "vt/discovery/discovery.h"

#include <gtest/gtest.h>

#include "vt/testing/env.h"

namespace vt::discovery {
namespace {

TEST(Discovery, WithoutTheDaemonTheDiagnosticAppearsAndTheRestWorks) {
#ifndef _WIN32
  // A bus address where nothing listens: the DNS-SD service cannot be reached.
  vt::testing::EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus");
#endif
  ::testing::internal::CaptureStderr();
  auto d = Discovery::create(nullptr, "VNC Computer");
  std::string err = ::testing::internal::GetCapturedStderr();
#ifdef _WIN32
  // The system's DNS-SD (dnsapi's browse, missing from older systems and
  // from Wine) is used when there is one.
  if (d->dnssd_running()) {
    EXPECT_EQ(err, "");
  } else
#endif
  {
    EXPECT_FALSE(d->dnssd_running());
    EXPECT_TRUE(err.starts_with("Vantrel: Bonjour non disponibile (")) << err;
    EXPECT_TRUE(err.ends_with("); restano i computer salvati e la scansione\n")) << err;
  }
  auto s = d->snapshot();
  EXPECT_EQ(s.default_vnc_name, "VNC Computer");
  EXPECT_TRUE(s.selka_services.empty());
  // Loopback only: no private LAN address, so Refresh neither scans nor bumps.
  uint64_t g = d->generation();
  d->start_subnet_scan();
  EXPECT_EQ(d->generation(), g);
  EXPECT_FALSE(d->scanning());
}

TEST(Discovery, PreparedDirectoryAndPoisonedLock) {
  vt::store::Directory dir;
  dir.default_vnc_name = "VNC Computer";
  dir.selka_services["Studio"] = BrowsedService{"Studio", {}, {}, 5960};
  auto d = Discovery::prepared(dir);
  EXPECT_EQ(d->generation(), 1u);
  EXPECT_TRUE(d->shared()->stop.load());
  EXPECT_EQ(d->snapshot(), dir);
  d->shared()->directory.poison();
  EXPECT_EQ(d->snapshot(), vt::store::Directory{});
  EXPECT_FALSE(d->scanning());
}

}  // namespace
}  // namespace vt::discovery
