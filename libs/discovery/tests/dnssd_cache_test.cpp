/*
 * Tests of the DNS-SD browse cache. Small builders make PTR, SRV, TXT and address records, which
 * are fed through dnssd_apply_records and dnssd_apply_resolved at explicit times. Each CacheUpdate
 * is then checked for its ordered found/removed changes and for the instance names it asks to
 * resolve. dnssd_expire_instances is driven with times around record lifetimes, and
 * dnssd_resolve_failed frees a pending resolve so it can be asked for again. The name helpers and
 * parse_txt_strings are checked separately on their display and TXT rules.
 */
#include "vt/discovery/dnssd_cache.h"

#include <gtest/gtest.h>

#include "support/addresses.h"

namespace vt::discovery {
namespace {

using namespace std::chrono_literals;

using test::t0;
constexpr const char* kType = "_selka._udp.local";

using test::v4;

// The owner defaults to the browsed type itself; ForeignPointersAreIgnored passes other owners to
// show they create nothing.
BrowseRecord ptr(std::string target, uint32_t ttl, std::string owner = "_selka._udp.local.") {
  return {std::move(owner), ttl, BrowseRecord::Ptr{std::move(target)}};
}
// Defaults used when a test doesn't care: 120 s for SRV and address records, 4500 s for TXT.
BrowseRecord srv(std::string owner, std::string host, uint16_t port, uint32_t ttl = 120) {
  return {std::move(owner), ttl, BrowseRecord::Srv{std::move(host), port}};
}
BrowseRecord txt(std::string owner, std::vector<std::string> s, uint32_t ttl = 4500) {
  return {std::move(owner), ttl, BrowseRecord::Txt{std::move(s)}};
}
BrowseRecord addr(std::string owner, IpAddress a, uint32_t ttl = 120) {
  return {std::move(owner), ttl, BrowseRecord::Address{a}};
}

// \032 is the escaped space, so the expected display name is "Studio Mac".
const std::string kStudio = "Studio\\032Mac._selka._udp.local.";

std::vector<BrowseRecord> full_studio() {
  return {ptr(kStudio, 4500), srv(kStudio, "studio.local.", 5960), txt(kStudio, {"p=mac"}),
          addr("Studio.local", v4(192, 168, 1, 9)), addr("studio.local.", v4(192, 168, 1, 2))};
}

// Renders changes in their order as "+name" or "-name", so tests can check both which changes came
// and in what sequence.
std::vector<std::string> found_names(const CacheUpdate& u) {
  std::vector<std::string> out;
  for (const auto& c : u.changes) {
    if (auto* f = std::get_if<ServiceChange::Found>(&c.change)) out.push_back("+" + f->service.name);
    if (auto* r = std::get_if<ServiceChange::Removed>(&c.change)) out.push_back("-" + r->name);
  }
  return out;
}

// An instance needs a non-empty label followed by a dot and the type; a missing label or a missing
// separator fails.
TEST(DnssdNames, InstanceTestAndDisplayForm) {
  EXPECT_TRUE(is_service_instance(kType, "office._selka._udp.local."));
  EXPECT_FALSE(is_service_instance(kType, "._selka._udp.local"));
  EXPECT_FALSE(is_service_instance(kType, "_selka._udp.local"));
  EXPECT_FALSE(is_service_instance(kType, "office_selka._udp.local"));
  struct Case {
    const char* name;
    const char* type;
    const char* out;
  } cases[] = {
      {"Studio\\032Mac._selka._udp.local.", kType, "Studio Mac"},
      {"Living Room._RFB._tcp.local", "_rfb._tcp.local", "Living Room"},
      {"other.example", "_rfb._tcp.local", "other.example"},
      {"_rfb._tcp.local..", "_rfb._tcp.local.", ""},
      {"A\\.B\\\\C\\256._rfb._tcp.local", "_rfb._tcp.local", "A.B\\C256"},
      {"Caf\\195\\169._rfb._tcp.local", "_rfb._tcp.local", "Caf\xC3\xA9"},
      {"bad\\255x._rfb._tcp.local", "_rfb._tcp.local", "bad\xEF\xBF\xBDx"},
      {"end\\", "_rfb._tcp.local", "end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_service_suffix(c.name, c.type), c.out) << c.name;
}

TEST(DnssdNames, TxtRules) {
  // Keys are lowercased and the first one wins ("P=mac" beats "p=win"), an empty key or string is
  // dropped, a bare key maps to "", and only the first '=' splits.
  auto m = parse_txt_strings({"P=mac", "p=win", "=x", "flag", "", "k=a=b"});
  std::map<std::string, std::string> want{{"p", "mac"}, {"flag", ""}, {"k", "a=b"}};
  EXPECT_EQ(m, want);
}

TEST(DnssdCache, CompleteInstanceIsFoundOnceWithSortedAddresses) {
  auto cache = new_service_cache("_selka._udp.local.");
  EXPECT_EQ(cache.type_name, kType);
  // SRV, TXT and an address are all present, so the instance is found at once and no resolve is
  // asked for.
  auto u = dnssd_apply_records(cache, full_studio(), t0);
  ASSERT_EQ(u.changes.size(), 1u);
  const auto& s = std::get<ServiceChange::Found>(u.changes[0].change).service;
  EXPECT_EQ(s.name, "Studio Mac");
  EXPECT_EQ(s.port, 5960);
  EXPECT_EQ(s.addresses, (std::vector<IpAddress>{v4(192, 168, 1, 2), v4(192, 168, 1, 9)}));
  EXPECT_EQ(s.txt.at("p"), "mac");
  EXPECT_TRUE(u.resolve.empty());
  // The same records again: nothing new.
  EXPECT_TRUE(dnssd_apply_records(cache, full_studio(), t0 + 1s).changes.empty());
  // A changed TXT: found again with the new map.
  auto again = dnssd_apply_records(cache, {txt(kStudio, {"p=win"})}, t0 + 2s);
  // Only a changed TXT counts as new; the repeat at t0+1s gave no change.
  ASSERT_EQ(found_names(again), std::vector<std::string>{"+Studio Mac"});
  EXPECT_EQ(std::get<ServiceChange::Found>(again.changes[0].change).service.txt.at("p"), "win");
}

TEST(DnssdCache, ForeignPointersAreIgnored) {
  auto cache = new_service_cache(kType);
  // None of these three pointers may create an instance: a foreign owner, a pointer to another
  // type, and an empty instance label.
  dnssd_apply_records(cache,
                      {ptr(kStudio, 4500, "_services._dns-sd._udp.local."), ptr("studio._rfb._tcp.local", 4500),
                       ptr("._selka._udp.local", 4500)},
                      t0);
  EXPECT_TRUE(cache.instances.empty());
}

TEST(DnssdCache, IncompleteInstancesAskForOneResolveAndTheResultAnnounces) {
  auto cache = new_service_cache(kType);
  // SRV and TXT, no address: asks for a resolve, once.
  auto u = dnssd_apply_records(cache, {ptr(kStudio, 120), srv(kStudio, "studio.local", 5960), txt(kStudio, {"p=mac"})},
                               t0);
  EXPECT_TRUE(u.changes.empty());
  // The name asked for drops the trailing dot of the record's owner.
  EXPECT_EQ(u.resolve, std::vector<std::string>{"Studio\\032Mac._selka._udp.local"});
  EXPECT_TRUE(dnssd_apply_records(cache, {ptr(kStudio, 120)}, t0 + 40s).resolve.empty());  // still in flight
  // A failed resolve allows another after 30 s from the last request.
  dnssd_resolve_failed(cache, "studio\\032mac._selka._udp.local");
  // The failure is matched regardless of case; 41 s is more than 30 s after the first request at
  // t0, so a second resolve is asked for.
  EXPECT_EQ(dnssd_apply_records(cache, {}, t0 + 41s).resolve.size(), 1u);
  ResolvedInstance r{"Studio\\032Mac._selka._udp.local", "Studio.local.", {v4(10, 0, 0, 5)}, {{"p", "win"}}, 5960};
  auto done = dnssd_apply_resolved(cache, r, t0 + 42s);
  ASSERT_EQ(found_names(done), std::vector<std::string>{"+Studio Mac"});
  // The browse TXT stays; the resolve's TXT is dropped.
  EXPECT_EQ(std::get<ServiceChange::Found>(done.changes[0].change).service.txt.at("p"), "mac");
}

TEST(DnssdCache, NoTxtWaitsForResolveThenUsesItsMap) {
  auto cache = new_service_cache(kType);
  // An address without any TXT still counts as incomplete and asks for a resolve.
  auto u = dnssd_apply_records(cache, {ptr(kStudio, 120), srv(kStudio, "h.local", 1), addr("h.local", v4(10, 0, 0, 1))},
                               t0);
  EXPECT_TRUE(u.changes.empty());
  EXPECT_EQ(u.resolve.size(), 1u);
  ResolvedInstance r{"", "h.local", {}, {}, 0};
  r.instance_name = "Studio\\032Mac._selka._udp.local";
  auto done = dnssd_apply_resolved(cache, r, t0 + 1s);
  ASSERT_EQ(done.changes.size(), 1u);
  EXPECT_TRUE(std::get<ServiceChange::Found>(done.changes[0].change).service.txt.empty());
}

TEST(DnssdCache, GoodbyeExpiryAndLifetimes) {
  auto cache = new_service_cache(kType);
  dnssd_apply_records(cache, full_studio(), t0);
  // A later PTR with TTL 1 does not shorten the 4500 s.
  dnssd_apply_records(cache, {ptr(kStudio, 1)}, t0 + 10s);
  // The lifetime runs from the 4500 s PTR at t0; the later TTL-1 record did not shorten it.
  EXPECT_TRUE(dnssd_expire_instances(cache, t0 + 4499s).empty());
  // Expiry is inclusive: at exactly t0+4500s the instance goes.
  auto gone = dnssd_expire_instances(cache, t0 + 4500s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::get<ServiceChange::Removed>(gone[0].change).name, "Studio Mac");
  // Expiry keeps SRV/TXT/addresses: a returning PTR is complete at once.
  auto back = dnssd_apply_records(cache, {ptr(kStudio, 1)}, t0 + 5000s);
  EXPECT_EQ(found_names(back), std::vector<std::string>{"+Studio Mac"});
  // TTL 1 lives 120 s.
  EXPECT_TRUE(dnssd_expire_instances(cache, t0 + 5119s).empty());
  // TTL 1 was raised to 120 s: 5000 + 120 = 5120 is the first expiring time.
  EXPECT_EQ(dnssd_expire_instances(cache, t0 + 5120s).size(), 1u);
  // Goodbye: removed at once, then re-announced needs SRV and TXT again.
  dnssd_apply_records(cache, full_studio(), t0 + 6000s);
  // TTL 0 is a goodbye: removed in the same call, without waiting for expiry.
  auto bye = dnssd_apply_records(cache, {ptr(kStudio, 0)}, t0 + 6001s);
  EXPECT_EQ(found_names(bye), std::vector<std::string>{"-Studio Mac"});
  // After a goodbye the SRV and TXT are forgotten, unlike after expiry, so a resolve is needed.
  auto re = dnssd_apply_records(cache, {ptr(kStudio, 120)}, t0 + 6002s);
  EXPECT_TRUE(re.changes.empty());
  EXPECT_EQ(re.resolve.size(), 1u);
}

TEST(DnssdCache, GoodbyeOfUnannouncedInstanceIsSilentAndRemovalsComeFirst) {
  auto cache = new_service_cache(kType);
  dnssd_apply_records(cache, {ptr("quiet._selka._udp.local", 120)}, t0);
  // An instance never reported as found leaves without a Removed change, and the cache drops it.
  EXPECT_TRUE(dnssd_apply_records(cache, {ptr("quiet._selka._udp.local", 0)}, t0).changes.empty());
  EXPECT_TRUE(cache.instances.empty());
  dnssd_apply_records(cache, full_studio(), t0);
  // Within one batch the removal comes first even though its record is last, and b is found
  // although its PTR follows its SRV and TXT.
  auto u = dnssd_apply_records(cache,
                               {srv("b._selka._udp.local", "studio.local", 7), txt("b._selka._udp.local", {}),
                                ptr("b._selka._udp.local", 120), ptr(kStudio, 0)},
                               t0 + 1s);
  EXPECT_EQ(found_names(u), (std::vector<std::string>{"-Studio Mac", "+b"}));
}

TEST(DnssdCache, AddressGoodbyeAndSrvGoodbye) {
  auto cache = new_service_cache(kType);
  dnssd_apply_records(cache, full_studio(), t0);
  // A goodbye for one address re-reports the service as found with the addresses that remain.
  auto u = dnssd_apply_records(cache, {addr("studio.local", v4(192, 168, 1, 9), 0)}, t0 + 1s);
  ASSERT_EQ(u.changes.size(), 1u);
  EXPECT_EQ(std::get<ServiceChange::Found>(u.changes[0].change).service.addresses,
            std::vector<IpAddress>{v4(192, 168, 1, 2)});
  // Incomplete later does not withdraw it.
  auto w = dnssd_apply_records(cache, {srv(kStudio, "x", 1, 0)}, t0 + 2s);
  // Losing the SRV leaves the service listed (no Removed) but asks for a resolve.
  EXPECT_TRUE(w.changes.empty());
  EXPECT_EQ(w.resolve.size(), 1u);
}

// The last resolve says where a host is: an address it gave up goes, also
// when it stayed announced or went away and came back. A link-local address
// keeps its interface.
TEST(DnssdCache, ResolveAnswersReplaceAddressesAndAnnouncementsResolveAgain) {
  auto cache = new_service_cache(kType);
  auto addresses_of = [](const CacheUpdate& u) {
    EXPECT_EQ(u.changes.size(), 1u);
    if (u.changes.size() != 1) return std::vector<IpAddress>{};
    return std::get<ServiceChange::Found>(u.changes[0].change).service.addresses;
  };
  const std::string name = "Studio\\032Mac._selka._udp.local";
  const IpAddress link_local = *vt::store::parse_ip_address("fe80::1%vtv");
  auto u = dnssd_apply_records(cache, {ptr(kStudio, 4500)}, t0);
  ASSERT_EQ(u.resolve.size(), 1u);
  // Addresses are sorted IPv4 first; the link-local address keeps its %vtv scope.
  auto first = dnssd_apply_resolved(cache, {name, "studio.local", {link_local, v4(10, 0, 0, 5)}, {}, 5960}, t0 + 1s);
  EXPECT_EQ(addresses_of(first), (std::vector<IpAddress>{v4(10, 0, 0, 5), link_local}));
  EXPECT_EQ(addresses_of(first).back().to_string(), "fe80::1%vtv");
  // A new address while announced: the old one goes.
  auto moved = dnssd_apply_resolved(cache, {name, "studio.local", {v4(10, 0, 0, 6)}, {}, 5960}, t0 + 2s);
  // A resolve's answer replaces the address list rather than adding to it.
  EXPECT_EQ(addresses_of(moved), std::vector<IpAddress>{v4(10, 0, 0, 6)});
  // The same answer again changes nothing.
  EXPECT_TRUE(dnssd_apply_resolved(cache, {name, "studio.local", {v4(10, 0, 0, 6)}, {}, 5960}, t0 + 3s).changes.empty());
  // Announced again: resolved again once 30 s have passed since the last request.
  EXPECT_TRUE(dnssd_apply_records(cache, {ptr(kStudio, 4500)}, t0 + 10s).resolve.empty());
  // At t0+10s no resolve was asked for, since the last request was at t0; at 31s more than 30 s
  // have passed.
  EXPECT_EQ(dnssd_apply_records(cache, {ptr(kStudio, 4500)}, t0 + 31s).resolve, std::vector<std::string>{name});
  // Still unanswered, so no new request even at t0+70s.
  EXPECT_TRUE(dnssd_apply_records(cache, {ptr(kStudio, 4500)}, t0 + 70s).resolve.empty());  // that one in flight
  // Withdrawn, then back on another address: only the new one.
  EXPECT_EQ(found_names(dnssd_apply_records(cache, {ptr(kStudio, 0)}, t0 + 80s)), std::vector<std::string>{"-Studio Mac"});
  ASSERT_EQ(dnssd_apply_records(cache, {ptr(kStudio, 4500)}, t0 + 81s).resolve.size(), 1u);
  // After withdrawal and return, only the newly resolved address is listed.
  auto back = dnssd_apply_resolved(cache, {name, "studio.local", {v4(10, 0, 0, 7)}, {}, 5960}, t0 + 82s);
  EXPECT_EQ(addresses_of(back), std::vector<IpAddress>{v4(10, 0, 0, 7)});
}

}  // namespace
}  // namespace vt::discovery
