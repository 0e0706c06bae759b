#include "vt/store/discovery_refresh.h"

#include <gtest/gtest.h>

#include "vt/store/targets.h"
#include "support/browsed.h"

using namespace vt::store;

namespace {

using vt::store::testing::ip;
using vt::store::testing::service;

Computer bonjour(std::string name) {
  Computer c = new_computer(name, "");
  c.bonjour_name = name;
  return c;
}

Computer keyed(std::string name, std::optional<std::string> selka_name = {}) {
  Computer c = new_computer(name, "");
  c.host_key = std::string(64, 'a');
  c.selka_service_name = std::move(selka_name);
  return c;
}

}  // namespace

TEST(DiscoveryRefresh, UpdatesFromServices) {
  DirectorySnapshot d;
  directory_insert(d, false, service("Bare", {}));
  directory_insert(d, false, service("Caps", {"192.168.1.4"}, 5960, " MAC "));
  directory_insert(d, false, service("Odd", {"192.168.1.5"}, 5960, "linux"));
  directory_insert(d, false, service("Tail", {"100.64.1.2"}));
  directory_insert(d, true, service("Tail", {"192.168.1.9"}));
  directory_insert(d, false, service("Six", {"2001:db8::1"}));
  directory_insert(d, true, service("Six", {"fe80::9", "192.168.1.10"}));
  directory_insert(d, true, service("VncTail", {"100.100.1.1"}));
  directory_insert(d, false, service("Win", {"10.0.0.3"}, 5960, "win"));
  set_tailnet_name(d, "Tn", "100.100.5.5");

  Computer no_name = new_computer("Bare", "");
  Computer bare = bonjour("Bare");
  Computer caps = bonjour("Caps");
  caps.has_realtime_host = true;
  caps.local_address = "192.168.1.4";
  Computer odd = bonjour("Odd");
  odd.has_realtime_host = true;
  odd.local_address = "192.168.1.5";
  odd.host_platform = "mac";
  Computer tail = bonjour("Tail");
  tail.local_address = "192.168.1.77";
  Computer six = bonjour("Six");
  Computer vnctail = bonjour("VncTail");
  Computer win = bonjour("Win");
  win.swap_control_command = true;
  Computer tn = bonjour("Tn");
  Computer gone = bonjour("Gone");
  gone.local_address = "192.168.1.1";
  gone.has_realtime_host = true;
  std::vector<Computer> saved{no_name, bare, caps, odd, tail, six, vnctail, win, tn, gone};

  auto changed = refresh_from_discovery(d, saved);
  std::vector<std::string> ids;
  for (const auto& c : changed) ids.push_back(c.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"Bare", "Caps", "Tail", "Six", "Win", "Tn"}));

  EXPECT_EQ(changed[0].has_realtime_host, std::optional<bool>(true));  // no "p", no address
  EXPECT_FALSE(changed[0].local_address);
  EXPECT_EQ(changed[1].host_platform, std::optional<std::string>("mac"));
  EXPECT_EQ(changed[2].local_address, std::optional<std::string>("192.168.1.77"));  // tailnet Selka address: unchanged
  EXPECT_EQ(changed[2].has_realtime_host, std::optional<bool>(true));
  EXPECT_EQ(changed[3].local_address, std::optional<std::string>("192.168.1.10"));  // IPv6 Selka: VNC's IPv4
  EXPECT_EQ(changed[4].host_platform, std::optional<std::string>("windows"));
  EXPECT_FALSE(changed[4].swap_control_command);
  EXPECT_EQ(changed[4].local_address, std::optional<std::string>("10.0.0.3"));
  EXPECT_EQ(changed[5].tailscale_address, std::optional<std::string>("100.100.5.5"));

  // Applying the changes leaves nothing more to change.
  for (const auto& c : changed) {
    for (auto& s : saved) {
      if (s.id == c.id) s = c;
    }
  }
  EXPECT_TRUE(refresh_from_discovery(d, saved).empty());
}

TEST(DiscoveryRefresh, ProbeTargets) {
  DirectorySnapshot d;
  directory_insert(d, false, service("Alpha", {"192.168.1.2"}));
  directory_insert(d, false, service("Beta", {"fe80::1%eth0"}, 6000));
  directory_insert(d, false, service("Claimed", {"192.168.1.3"}));
  directory_insert(d, false, service("NoAddress", {}));
  directory_insert(d, false, service("Seen", {"192.168.1.4"}));

  Computer plain = keyed("plain");
  Computer seen = keyed("seen", "Seen");
  Computer away = keyed("away", "Away");
  Computer no_key = new_computer("nokey", "");
  Computer bad_key = keyed("bad");
  bad_key.host_key = std::string(63, 'a') + "z";
  Computer with_bonjour = keyed("bonjour");
  with_bonjour.bonjour_name = "Claimed";
  std::vector<Computer> saved{plain, seen, no_key, bad_key, with_bonjour, away};

  auto targets = probe_targets(d, saved);
  std::vector<ProbeTarget> want{
      {plain.id, "Alpha", "192.168.1.2:5960"},
      {plain.id, "Beta", "[fe80::1%eth0]:6000"},
      {away.id, "Alpha", "192.168.1.2:5960"},
      {away.id, "Beta", "[fe80::1%eth0]:6000"},
  };
  EXPECT_EQ(targets, want);
  EXPECT_TRUE(probe_targets(DirectorySnapshot{}, saved).empty());
}
