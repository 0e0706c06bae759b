// Discovery against real DNS-SD: avahi-daemons on both sides of a namespace
// LAN (as Debian ships them: IPv6 on, so every host also has a link-local
// IPv6 address), services announced with avahi-publish on the host side.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "support/dnssd_lan.h"
#include "vt/discovery/discovery.h"
#include "vt/store/directory_rows.h"
#include "vt/store/targets.h"
#include "vt/testing/lan.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;
using vt::testing::Lan;
using test::kHostAddress;
using test::link_local;
using DiscoveryLan = test::DnssdLan;

std::set<std::string> names(const std::map<std::string, BrowsedService>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

struct Repaints {
  std::shared_ptr<std::atomic<uint64_t>> count = std::make_shared<std::atomic<uint64_t>>(0);
  RepaintHook hook() {
    return std::make_shared<const std::function<void()>>([c = count] { c->fetch_add(1); });
  }
};

std::string texts(const std::vector<IpAddress>& list) {
  std::string out;
  for (const auto& a : list) out += a.to_string() + " ";
  return out;
}

TEST_F(DiscoveryLan, ListsExactlyWhatIsPublishedAndFollowsWithdrawal) {
  auto studio = publish("Studio Mac", "_selka._udp", 5960, {"p=mac", "P=win", "Model=Mac14,3"});
  auto office = publish("Office PC", "_rfb._tcp", 5900);
  // "Twin" is taken on the network by the viewer's side: the host's own
  // "Twin" meets the conflict while probing and is renamed "Twin #2".
  auto twin = lan->spawn(Lan::Side::View, {"avahi-publish", "-s", "Twin", "_selka._udp", "5961", "p=win"}, "view.log");
  ASSERT_TRUE(Lan::wait_until([&] { return lan->log("view.log").find("'Twin'") != std::string::npos; }));
  auto twin2 = publish("Twin", "_selka._udp", 5962, {"p=mac"});
  auto gone = publish("Gone", "_selka._udp", 5963);
  pid_t gone_pid = gone.pid();

  const IpAddress host_v6 = link_local(*lan, Lan::Side::Host);
  const IpAddress view_v6 = link_local(*lan, Lan::Side::View);
  int rc = lan->run_in(Lan::Side::View, [&] {
    Repaints repaints;
    auto d = Discovery::create(repaints.hook(), "VNC Computer");
    ASSERT_TRUE(d->dnssd_running());
    std::set<std::string> want_selka{"Gone", "Studio Mac", "Twin", "Twin #2"};
    // Every host is found with its IPv4 address and with its link-local IPv6
    // address on the interface it was seen on (the two come from separate
    // lookups, so the wait takes both).
    auto complete = [&](const DirectorySnapshot& s) {
      if (names(s.selka_services) != want_selka || names(s.vnc_services) != std::set<std::string>{"Office PC"}) {
        return false;
      }
      for (const auto* m : {&s.selka_services, &s.vnc_services}) {
        for (const auto& [name, service] : *m) {
          if (service.addresses.size() != 2) return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(Lan::wait_until([&] { return complete(d->snapshot()); }))
        << ::testing::PrintToString(d->snapshot().selka_services);
    auto snap = d->snapshot();
    EXPECT_EQ(snap.default_vnc_name, "VNC Computer");
    EXPECT_EQ(snap.selka_services.at("Studio Mac"),
              (BrowsedService{"Studio Mac", {kHostAddress, host_v6}, {{"model", "Mac14,3"}, {"p", "mac"}}, 5960}));
    EXPECT_EQ(snap.selka_services.at("Twin #2"),
              (BrowsedService{"Twin #2", {kHostAddress, host_v6}, {{"p", "mac"}}, 5962}));
    EXPECT_EQ(snap.selka_services.at("Twin").addresses, (std::vector{IpAddress::from_v4({198, 51, 100, 2}), view_v6}));
    EXPECT_EQ(snap.selka_services.at("Gone").txt, (std::map<std::string, std::string>{}));
    EXPECT_EQ(snap.vnc_services.at("Office PC"), (BrowsedService{"Office PC", {kHostAddress, host_v6}, {}, 5900}));
    EXPECT_EQ(vt::store::selka_service_endpoint(snap, "Studio Mac"), "198.51.100.1:5960");
    EXPECT_TRUE(snap.own_addresses.count(IpAddress::from_v4({198, 51, 100, 2})));
    EXPECT_FALSE(snap.scanning);  // 198.51.100.0/24 is not a private LAN: no scan
    // Generation rule: one repaint per bump; no change, equal snapshots.
    EXPECT_EQ(repaints.count->load(), d->generation());
    uint64_t g = d->generation();
    auto a = d->snapshot();
    auto b = d->snapshot();
    if (d->generation() == g) {
      EXPECT_EQ(a, b);
    }
    // Withdrawal: the publisher ends and sends its goodbye.
    ::kill(gone_pid, SIGTERM);
    // (The directory changes under its lock, and the generation goes up just
    // after the lock is released: the wait takes both.)
    EXPECT_TRUE(Lan::wait_until([&] { return d->snapshot().selka_services.count("Gone") == 0 && d->generation() > g; },
                                60s))
        << d->generation() << " " << g;
    EXPECT_EQ(names(d->snapshot().selka_services), (std::set<std::string>{"Studio Mac", "Twin", "Twin #2"}));
    // Refresh browses again: nothing is found or removed twice. A service
    // announced after the restarts is the one change that follows them (one
    // step per answer of its two address lookups).
    uint64_t before = d->generation();
    auto selka_before = d->snapshot().selka_services;
    d->start_subnet_scan();
    d->start_subnet_scan();
    auto late = lan->spawn(Lan::Side::Host, {"avahi-publish", "-s", "Late", "_rfb._tcp", "5901"});
    ASSERT_TRUE(Lan::wait_until([&] {
      auto s = d->snapshot();
      return s.vnc_services.count("Late") == 1 && s.vnc_services.at("Late").addresses.size() == 2 &&
             d->generation() > before;
    }));
    auto after = d->snapshot();
    EXPECT_EQ(after.selka_services, selka_before);
    EXPECT_LE(d->generation(), before + 2);
    EXPECT_EQ(repaints.count->load(), d->generation());
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(DiscoveryLan, TailnetNamesComeFromTheResolver) {
  auto studio = publish("Studio Mac", "_selka._udp", 5960, {"p=mac"});
  auto office = publish("Office", "_rfb._tcp", 5900);
  // This PC is on a tailnet, and its resolver knows the host's tailnet address.
  ASSERT_EQ(lan->run(Lan::Side::View, {"ip", "link", "add", "tailscale0", "type", "veth", "peer", "name", "tsx0"}), 0);
  ASSERT_EQ(lan->run(Lan::Side::View, {"ip", "addr", "add", "100.100.1.2/32", "dev", "tailscale0"}), 0);
  lan->set_hosts(Lan::Side::View, "100.101.102.103 studio-mac\n198.51.100.1 office\n");
  int rc = lan->run_in(Lan::Side::View, [&] {
    auto d = Discovery::create(nullptr, "VNC Computer");
    ASSERT_TRUE(Lan::wait_until([&] {
      auto s = d->snapshot();
      return s.tailnet_names.count("Studio Mac") == 1 && s.vnc_services.count("Office") == 1;
    }));
    auto s = d->snapshot();
    EXPECT_EQ(s.tailnet_names.at("Studio Mac"), "100.101.102.103");
    EXPECT_EQ(s.tailnet_names.count("Office"), 0u);  // its address is not on the tailnet
  });
  EXPECT_EQ(rc, 0);
}

// The viewer's avahi-daemon restarts while discovery runs (an update, a
// crash): discovery goes on by itself, keeps what it listed, and finds what is
// announced after the restart.
TEST_F(DiscoveryLan, DiscoveryOutlivesARestartOfTheDaemon) {
  auto studio = publish("Studio Mac", "_selka._udp", 5960, {"p=mac"});
  int rc = 0;
  auto viewer = lan->start_in(Lan::Side::View, [&] {
    auto d = Discovery::create(nullptr, "VNC Computer");
    ASSERT_TRUE(d->dnssd_running());
    ASSERT_TRUE(Lan::wait_until([&] { return d->snapshot().selka_services.count("Studio Mac") == 1; }));
    // The restart happens now, from the test's side.
    std::FILE* mark = std::fopen((lan->state() / "view-found").c_str(), "w");
    if (mark != nullptr) std::fclose(mark);
    ASSERT_TRUE(Lan::wait_until([&] { return d->snapshot().vnc_services.count("After Restart") == 1; }))
        << ::testing::PrintToString(names(d->snapshot().vnc_services));
    auto s = d->snapshot();
    EXPECT_EQ(s.vnc_services.at("After Restart").port, 5902);
    EXPECT_EQ(s.vnc_services.at("After Restart").addresses.front(), kHostAddress);
    EXPECT_EQ(s.selka_services.count("Studio Mac"), 1u);
  });
  ASSERT_TRUE(Lan::wait_until([&] { return std::filesystem::exists(lan->state() / "view-found"); }));
  ASSERT_TRUE(lan->restart_avahi(Lan::Side::View)) << lan->log("view/daemon.log");
  auto after = publish("After Restart", "_rfb._tcp", 5902);
  rc = viewer.wait();
  EXPECT_EQ(rc, 0);
}

// A host whose address changes while it stays announced, and one withdrawn
// and announced again elsewhere: the directory holds only where they are now.
TEST_F(DiscoveryLan, AddressesFollowTheHostWhenItMoves) {
  const IpAddress host_v6 = link_local(*lan, Lan::Side::Host);
  auto studio = publish("Studio Mac", "_selka._udp", 5960, {"p=mac"});
  int rc = 0;
  auto viewer = lan->start_in(Lan::Side::View, [&] {
    auto d = Discovery::create(nullptr, "VNC Computer");
    auto addresses = [&](const char* name) {
      auto s = d->snapshot();
      auto it = s.selka_services.find(name);
      return it == s.selka_services.end() ? std::vector<IpAddress>{} : it->second.addresses;
    };
    ASSERT_TRUE(Lan::wait_until([&] { return addresses("Studio Mac") == std::vector{kHostAddress, host_v6}; }))
        << texts(addresses("Studio Mac"));
    std::FILE* mark = std::fopen((lan->state() / "view-found").c_str(), "w");
    if (mark != nullptr) std::fclose(mark);
    const auto moved = IpAddress::from_v4({198, 51, 100, 9});
    EXPECT_TRUE(Lan::wait_until([&] { return addresses("Studio Mac") == std::vector{moved, host_v6}; }))
        << texts(addresses("Studio Mac"));
    EXPECT_TRUE(Lan::wait_until([&] { return addresses("Back") == std::vector{moved, host_v6}; }))
        << texts(addresses("Back"));
  });
  ASSERT_TRUE(Lan::wait_until([&] { return std::filesystem::exists(lan->state() / "view-found"); }));
  {
    // Withdrawn while the host is at its first address...
    auto back = publish("Back", "_selka._udp", 5970);
    ASSERT_TRUE(Lan::wait_until([&] { return lan->log("publish.log").find("'Back'") != std::string::npos; }));
  }
  // ...the host moves (a new lease), and the service comes back there.
  ASSERT_EQ(lan->run(Lan::Side::Host, {"ip", "addr", "del", "198.51.100.1/24", "dev", "vth"}), 0);
  ASSERT_EQ(lan->run(Lan::Side::Host, {"ip", "addr", "add", "198.51.100.9/24", "brd", "+", "dev", "vth"}), 0);
  auto back = publish("Back", "_selka._udp", 5970);
  rc = viewer.wait();
  EXPECT_EQ(rc, 0);
}

// A host's IPv4 address gone until its record ran out and the lookups gave
// up on it, while its link-local IPv6 address stays: once the IPv4 address is
// back, the directory shows it again (the lookup given up on is made again).
TEST_F(DiscoveryLan, AnAddressGoneForAWhileShowsAgainOnceItIsBack) {
  const IpAddress host_v6 = link_local(*lan, Lan::Side::Host);
  auto studio = publish("Studio Mac", "_selka._udp", 5960, {"p=mac"});
  const auto marked = [&](const char* name) { return std::filesystem::exists(lan->state() / name); };
  const auto mark = [&](const char* name) {
    std::FILE* f = std::fopen((lan->state() / name).c_str(), "w");
    if (f != nullptr) std::fclose(f);
  };
  int rc = 0;
  auto viewer = lan->start_in(Lan::Side::View, [&] {
    auto d = Discovery::create(nullptr, "VNC Computer");
    auto addresses = [&] {
      auto s = d->snapshot();
      auto it = s.selka_services.find("Studio Mac");
      return it == s.selka_services.end() ? std::vector<IpAddress>{} : it->second.addresses;
    };
    ASSERT_TRUE(Lan::wait_until([&] { return addresses() == std::vector{kHostAddress, host_v6}; }))
        << texts(addresses());
    mark("view-found");
    // Taken away without a goodbye: the address record runs out (two minutes).
    ASSERT_TRUE(Lan::wait_until([&] { return addresses() == std::vector{host_v6}; }, 240s)) << texts(addresses());
    mark("view-lost");
    EXPECT_TRUE(Lan::wait_until([&] { return addresses() == std::vector{kHostAddress, host_v6}; }, 180s))
        << texts(addresses());
  });
  ASSERT_TRUE(Lan::wait_until([&] { return marked("view-found"); }));
  ASSERT_EQ(lan->run(Lan::Side::Host, {"ip", "addr", "del", "198.51.100.1/24", "dev", "vth"}), 0);
  ASSERT_TRUE(Lan::wait_until([&] { return marked("view-lost"); }, 300s));
  // Gone long enough for every lookup of the address to have given up.
  std::this_thread::sleep_for(45s);
  ASSERT_EQ(lan->run(Lan::Side::Host, {"ip", "addr", "add", "198.51.100.1/24", "brd", "+", "dev", "vth"}), 0);
  rc = viewer.wait();
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vt::discovery
