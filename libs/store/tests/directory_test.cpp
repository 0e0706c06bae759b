/*
 * Unit tests for the directory of discovered computers. They cover IP address text and order,
 * folding names into match keys, ranking a service's addresses, merging announced services and
 * scan hits into sorted rows, filtering rows against saved computers, building computers from
 * rows, keeping the directory maps current, ordering subnet scans and reading RFB banners. Most
 * tests fill a snapshot with directory_insert, set_tailnet_name and replace_scan_hits and then
 * read it through merge_discovered or library_rows, so each expected row depends on every earlier
 * call. A false flag to directory_insert and directory_remove targets selka_services, and a true
 * flag targets vnc_services.
 */
#include "vt/store/directory.h"

#include <gtest/gtest.h>

#include "vt/store/directory_rows.h"
#include "support/browsed.h"

using namespace vt::store;

namespace {

using vt::store::testing::ip;
using vt::store::testing::service;

// Builds a scan hit with no host name and port 5900 unless the caller gives them, so most hits in
// these tests differ only in address and banner.
ScanHit hit(std::string_view address, std::string banner, std::optional<std::string> host_name = {},
            uint16_t port = 5900) {
  return ScanHit{std::move(banner), std::move(host_name), ip(address), port};
}

// Joins each row's display name and key text with "|", so one vector comparison checks both the
// row order and which rows survived the merge.
std::vector<std::string> names(const std::vector<DirectoryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + "|" + r.key.text);
  return out;
}

}  // namespace

TEST(IpAddressText, Rfc5952AndOrder) {
  struct Case {
    std::string_view in, out;
  };
  // Each case gives input text and its expected printed form: hex is lowercased, only the longest
  // run of two or more zero groups becomes "::" (the first run on a tie), and a mapped IPv4 tail
  // keeps its dotted form.
  const Case cases[] = {
      {"192.168.1.9", "192.168.1.9"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:0:102:304", "::102:304"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip(c.in).to_string(), c.out) << c.in;
  // Every IPv4 address sorts before every IPv6 address, and IPv4 addresses compare numerically, so
  // .9 comes before .10.
  EXPECT_LT(ip("255.255.255.255"), ip("::"));
  EXPECT_LT(ip("192.168.1.9"), ip("192.168.1.10"));
  EXPECT_FALSE(parse_ip_address("mac.local"));
  // A link-local address with its interface: kept through text and order.
  IpAddress zoned = ip("FE80::1%vtv");
  // The zone is stored apart from the address, survives printing, goes inside the brackets of an
  // endpoint, and makes the address unequal to the same address without a zone.
  EXPECT_EQ(zoned.zone, "vtv");
  EXPECT_TRUE(zoned.is_link_local_v6());
  EXPECT_EQ(zoned.to_string(), "fe80::1%vtv");
  EXPECT_EQ(endpoint_text(zoned, 5960), "[fe80::1%vtv]:5960");
  EXPECT_NE(zoned, ip("fe80::1"));
  // A zone is rejected on an IPv4 address and when it is empty after the percent sign.
  EXPECT_FALSE(parse_ip_address("192.168.1.9%vtv"));
  EXPECT_FALSE(parse_ip_address("fe80::1%"));
  // The tailnet range holds 100.127.x but not 100.128.x, so the upper edge falls between them.
  EXPECT_TRUE(in_tailnet_v4_range(ip("100.127.1.1")));
  EXPECT_FALSE(in_tailnet_v4_range(ip("100.128.1.1")));
}

TEST(DirectoryRows, FoldAndKeys) {
  struct Fold {
    std::string_view in, out;
  };
  // Folding lowercases, strips accents, drops apostrophes (straight, curly and backtick), turns
  // other characters into separators, collapses separator runs to one hyphen and trims hyphens at
  // both ends.
  const Fold folds[] = {
      {"Mario's MacBook Pro", "marios-macbook-pro"},
      {"B\xC3\xBCro-PC", "buro-pc"},                                   // Büro-PC
      {"\xC5\x81\xC3\xB3\x64\xC5\xBA", "lodz"},                         // Łódź
      {"\xD0\x9C\xD0\xB0\xD0\xBA", ""},                                 // Мак
      {"\xE4\xB8\xAD\xE6\x96\x87", ""},                                 // 中文
      {"--a__b..c--", "a-b-c"},
      {"STRA\xC3\x9F" "E", "strase"},                                   // STRAßE: ß -> s
      {"\xC3\x86gir", "gir"},                                           // Æ is a separator
      {"Jean\xE2\x80\x99s `x`", "jeans-x"},
      {"\xC3\x80\xC3\x87\xC3\x88\xC5\x98", "acer"},                     // ÀÇÈŘ lowered first
      {"", ""},
  };
  for (const auto& f : folds) EXPECT_EQ(fold_name(f.in), f.out) << f.in;

  EXPECT_EQ(name_key("mario-mbp.local"), std::optional<std::string>("name:mario-mbp"));
  EXPECT_EQ(name_key("Living Room.local"), std::optional<std::string>("name:living-room-local"));
  // A name that is empty, only the suffix, a lone dot or only separators yields no key rather than
  // an empty "name:" key.
  EXPECT_EQ(name_key(".local"), std::nullopt);
  EXPECT_EQ(name_key(""), std::nullopt);
  EXPECT_EQ(name_key("."), std::nullopt);
  EXPECT_EQ(name_key("--//--"), std::nullopt);
  // Whitespace and brackets are stripped and an address keeps the text it was written with. Text
  // that is not a bare address, such as a host with a port, falls back to a name key.
  EXPECT_EQ(address_key(" 192.168.1.23 "), std::optional<std::string>("ip:192.168.1.23"));
  EXPECT_EQ(address_key("[FE80::1]"), std::optional<std::string>("ip:fe80::1"));
  EXPECT_EQ(address_key("FE80:0::1"), std::optional<std::string>("ip:fe80:0::1"));  // as written, not re-formatted
  EXPECT_EQ(address_key("Mac-mini.local"), std::optional<std::string>("name:mac-mini"));
  EXPECT_EQ(address_key("192.168.1.23:5900"), std::optional<std::string>("name:192"));
  EXPECT_EQ(address_key(" \t"), std::nullopt);

  struct Owner {
    std::string_view in;
    std::optional<std::string> out;
  };
  // The owner is the word after a possessive or after "di", "de" or "von", folded with all
  // separators removed ("Jean-Luc" gives "jeanluc"). There is no owner when that word is missing
  // or folds to nothing.
  const Owner owners[] = {
      {"Mario's MacBook Pro", "mario"},
      {"MacBook Pro di Mario Rossi", "mario"},
      {"PC de Jos\xC3\xA9", "jose"},
      {"Jean-Luc's iMac", "jeanluc"},
      {"MacBook Pro", std::nullopt},
      {"Mario\xE2\x80\x99s iMac", "mario"},
      {"'s Mac", std::nullopt},
      {"Casa de Ana's PC", "anas"},
      {"di Mario", std::nullopt},             // at position 0: no owner word
      {"Mac di ", std::nullopt},              // nothing after the word
      {"iMac von Jan van Dijk", "dijk"},      // the rightmost word wins
      {"Mac di \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", std::nullopt},  // folds to nothing
  };
  for (const auto& o : owners) EXPECT_EQ(owner_key(o.in), o.out) << o.in;
}

TEST(DirectoryRows, PreferredAddressRanks) {
  // Lower ranks are preferred. Private IPv4 ranges rank 0, other IPv4 such as 172.32/x, 100.64/x
  // and 169.254/x rank 1, and IPv4 loopback ranks 2. IPv6 ranks 3, except fe80::/10 (febf::1 is
  // inside it and fec0::1 is not), which ranks 4.
  EXPECT_EQ(address_rank(ip("10.1.2.3")), 0);
  EXPECT_EQ(address_rank(ip("172.31.0.1")), 0);
  EXPECT_EQ(address_rank(ip("172.32.0.1")), 1);
  EXPECT_EQ(address_rank(ip("192.168.0.1")), 0);
  EXPECT_EQ(address_rank(ip("100.64.0.5")), 1);
  EXPECT_EQ(address_rank(ip("169.254.1.1")), 1);
  EXPECT_EQ(address_rank(ip("127.0.0.1")), 2);
  EXPECT_EQ(address_rank(ip("::1")), 3);
  EXPECT_EQ(address_rank(ip("2001:db8::1")), 3);
  EXPECT_EQ(address_rank(ip("febf::1")), 4);
  EXPECT_EQ(address_rank(ip("fec0::1")), 3);

  // The 192.168 address wins at rank 0 over ranks 1, 3 and 4, and loopback IPv4 at rank 2 beats
  // ::1 at rank 3.
  EXPECT_EQ(preferred_address(service("s", {"fe80::1", "2001:db8::1", "100.64.0.5", "192.168.1.9"}, 1)),
            ip("192.168.1.9"));
  EXPECT_EQ(preferred_address(service("s", {"100.64.0.5", "192.168.1.9"}, 1)), ip("192.168.1.9"));
  EXPECT_EQ(preferred_address(service("s", {"::1", "127.0.0.1"}, 1)), ip("127.0.0.1"));
  EXPECT_EQ(preferred_address(service("s", {"8.8.8.8", "100.64.0.5"}, 1)), ip("8.8.8.8"));  // service order on ties
  EXPECT_EQ(preferred_address(service("s", {}, 1)), std::nullopt);
}

TEST(DirectoryRows, MergeDiscovered) {
  // The default name labels scan hits that carry no host name, so the three unnamed hits below
  // appear as "VNC Computer".
  DirectorySnapshot d;
  d.default_vnc_name = "VNC Computer";
  directory_insert(d, false, service("Studio", {"fe80::1", "192.168.1.20"}, 5960, "mac"));
  directory_insert(d, true, service("Studio", {"192.168.1.20"}, 5901));
  directory_insert(d, true, service("vnc-only", {"192.168.1.30"}, 5900));
  directory_insert(d, false, service("WinBox", {"192.168.1.40"}, 5960, "win"));
  directory_insert(d, false, service("Tailnet", {"100.64.3.4"}, 5960));
  directory_insert(d, true, service("Tailnet", {"192.168.1.50"}, 5900));
  directory_insert(d, false, service("V6", {"2001:db8::5"}, 5960));
  // The tailnet name is set before the merge, and merge_discovered later shows it as Studio's
  // tailnet address.
  set_tailnet_name(d, "Studio", "100.100.1.2");
  replace_scan_hits(d, {hit("192.168.1.20", "RFB 003.008"),  // announced by a service
                        hit("192.168.1.99", "RFB 003.008"),  // this PC
                        hit("192.168.1.60", "RFB 003.889"), hit("192.168.1.10", "RFB 003.008"),
                        hit("192.168.1.9", "RFB 003.008"), hit("192.168.1.70", "RFB 003.008", "mario-mbp"),
                        hit("192.168.1.80", "RFB 003.008", "Studio.local"), hit("192.168.1.81", "RFB", std::nullopt, 5901)});
  // This PC's address is added after the hits are stored, and the merge still drops the hit at
  // that address, so the filter runs when merging.
  d.own_addresses.insert(ip("192.168.1.99"));
  directory_insert(d, false, service("Mario MBP", {}, 5960));

  auto rows = merge_discovered(d);
  EXPECT_EQ(names(rows), (std::vector<std::string>{
                             "Mac|192.168.1.60", "Mario MBP|Mario MBP", "Studio|Studio",
                             "Studio.local|192.168.1.80", "Tailnet|Tailnet", "V6|V6", "VNC Computer|192.168.1.10",
                             "VNC Computer|192.168.1.81", "VNC Computer|192.168.1.9", "vnc-only|vnc-only",
                             "WinBox|WinBox"}));
  // Dropped: the hit at a service's address, the hit at this PC's address, and
  // the hit whose host name folds like the service "Mario MBP".
  auto find = [&](std::string_view key) -> const DirectoryRow& {
    for (const auto& r : rows) {
      if (r.key.text == key) return r;
    }
    // After a failure the lambda returns a shared empty row, so the later field checks still run
    // without touching a dangling reference.
    static DirectoryRow none;
    ADD_FAILURE() << key;
    return none;
  };
  const auto& studio = find("Studio");
  // The two Studio services merge into one row. The VNC service gives port 5901, and the selka
  // endpoint skips fe80::1 for the rank-0 address. Having both kinds of service gives Automatic
  // mode.
  EXPECT_TRUE(studio.has_selka && studio.has_vnc);
  EXPECT_EQ(studio.vnc_port, 5901);
  EXPECT_EQ(studio.selka_endpoint, std::optional<std::string>("192.168.1.20:5960"));
  EXPECT_EQ(studio.lan_address, std::optional<std::string>("192.168.1.20"));
  EXPECT_EQ(studio.tailnet_address, std::optional<std::string>("100.100.1.2"));
  EXPECT_EQ(studio.platform, HostPlatform::Mac);
  EXPECT_TRUE(studio.likely_mac);
  EXPECT_EQ(computer_from_row(studio).connection_mode, ConnectionMode::Automatic);

  const auto& vnc_only = find("vnc-only");
  // The row has no platform, yet it is still marked likely_mac. With only VNC it maps to
  // ScreenSharing and has_realtime_host is false.
  EXPECT_FALSE(vnc_only.platform);
  EXPECT_TRUE(vnc_only.likely_mac);
  EXPECT_FALSE(vnc_only.selka_endpoint);
  EXPECT_FALSE(vnc_only.has_selka);
  auto vc = computer_from_row(vnc_only);
  EXPECT_EQ(vc.connection_mode, ConnectionMode::ScreenSharing);
  EXPECT_EQ(vc.has_realtime_host, std::optional<bool>(false));

  const auto& win = find("WinBox");
  EXPECT_EQ(win.platform, HostPlatform::Windows);
  EXPECT_FALSE(win.likely_mac);

  const auto& tail = find("Tailnet");
  // The only selka address is in 100.64/x, so the endpoint uses it. No LAN address is set, even
  // though the VNC twin announces 192.168.1.50.
  EXPECT_FALSE(tail.lan_address);
  EXPECT_EQ(tail.selka_endpoint, std::optional<std::string>("100.64.3.4:5960"));

  const auto& v6 = find("V6");
  // The IPv6 endpoint is bracketed. With no VNC service the row still reports port 5900.
  EXPECT_EQ(v6.selka_endpoint, std::optional<std::string>("[2001:db8::5]:5960"));
  EXPECT_FALSE(v6.lan_address);
  EXPECT_EQ(v6.vnc_port, 5900);

  // The hit whose banner is "RFB 003.889" is named "Mac" and marked likely_mac, while the "RFB
  // 003.008" hit at .10 is not.
  const auto& mac = find("192.168.1.60");
  EXPECT_TRUE(mac.likely_mac);
  EXPECT_EQ(mac.lan_address, std::optional<std::string>("192.168.1.60"));
  EXPECT_TRUE(mac.has_vnc);
  EXPECT_FALSE(mac.has_selka);
  EXPECT_FALSE(find("192.168.1.10").likely_mac);
  EXPECT_FALSE(find("192.168.1.81").likely_mac);  // a short banner never ends in 889
  // A hit keeps its own probed port in the row's vnc_port.
  EXPECT_EQ(find("192.168.1.81").vnc_port, 5901);
}

TEST(DirectoryRows, HitNamedLikeAServiceIsDropped) {
  DirectorySnapshot d;
  directory_insert(d, false, service("Mario MBP", {"192.168.1.5"}, 5960));
  // The host name "mario-mbp" folds to the same key as the service "Mario MBP", so only the
  // service row remains even though the two addresses differ.
  replace_scan_hits(d, {hit("192.168.1.70", "RFB 003.008", "mario-mbp")});
  auto rows = merge_discovered(d);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key.kind, RowKey::Kind::Service);
}

TEST(DirectoryRows, OrderAndLibraryRows) {
  DirectoryRow a{.name = "alpha", .key = {RowKey::Kind::Scanned, "1"}};
  DirectoryRow b{.name = "Beta", .key = {RowKey::Kind::Service, "Beta"}};
  DirectoryRow svc{.name = "Same", .key = {RowKey::Kind::Service, "Same"}};
  DirectoryRow scan{.name = "same", .key = {RowKey::Kind::Scanned, "0"}};
  // Names compare ignoring case ("alpha" before "Beta"). With equal names a service row comes
  // before a scanned row.
  EXPECT_TRUE(row_is_less(a, b));
  EXPECT_TRUE(row_is_less(svc, scan));
  EXPECT_FALSE(row_is_less(scan, svc));
  DirectoryRow ten{.name = "X", .key = {RowKey::Kind::Scanned, "192.168.1.10"}};
  DirectoryRow nine{.name = "X", .key = {RowKey::Kind::Scanned, "192.168.1.9"}};
  EXPECT_TRUE(row_is_less(ten, nine));

  DirectorySnapshot d;
  directory_insert(d, false, service("Mario's MacBook Pro", {"192.168.1.30"}, 5960));
  directory_insert(d, false, service("Tailnet Mac", {"192.168.1.31"}, 5960));
  set_tailnet_name(d, "Tailnet Mac", "100.100.9.9");
  directory_insert(d, true, service("Fresh", {"192.168.1.32"}, 5900));
  directory_insert(d, true, service("Fresh Twin", {"192.168.1.33"}, 5900));
  set_tailnet_name(d, "Fresh Twin", "100.100.7.7");
  // Fresh and Fresh Twin now share a tailnet address, so only Fresh is listed. The hit at .32 is
  // also dropped because Fresh announces that address.
  set_tailnet_name(d, "Fresh", "100.100.7.7");  // the twin matches Fresh by tailnet address
  replace_scan_hits(d, {hit("192.168.1.60", "RFB 003.008"), hit("192.168.1.61", "RFB 003.008"),
                        hit("192.168.1.32", "RFB 003.008")});

  // Each saved computer hides one row through a different key: the host's address without its port
  // hides the .60 hit, the name hides the service, and the tailnet address hides "Tailnet Mac".
  Computer by_host = new_computer("Somewhere", "192.168.1.60:5901");
  Computer by_name = new_computer("Mario's MacBook Pro", "");
  Computer by_tailnet = new_computer("T", "");
  by_tailnet.tailscale_address = "100.100.9.9";
  std::vector<Computer> saved{by_host, by_name, by_tailnet};
  auto rows = library_rows(d, saved);
  // This snapshot sets no default name, so the unnamed hit at .61 has an empty name.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"Fresh|Fresh", "|192.168.1.61"}));
  // With nothing saved, five rows remain: three services (the twin is still folded into Fresh) and
  // the hits at .60 and .61.
  EXPECT_EQ(names(library_rows(d, {})).size(), 5u);
}

TEST(DirectoryRows, KeysAndComputerFromRow) {
  Computer c = new_computer("Mario's MacBook Pro", "[FE80::1]:5901");
  c.bonjour_name = "Mario MBP";
  c.selka_service_name = "studio.local";
  c.tailscale_address = "100.100.1.2";
  c.local_address = "192.168.1.2";
  // Keys come from the name, the host (brackets and port stripped), the second name, the service
  // name (".local" dropped), the tailnet address and the local address. They are gathered in a
  // set, so duplicates collapse.
  EXPECT_EQ(computer_keys(c), (KeySet{"ip:100.100.1.2", "ip:192.168.1.2", "ip:fe80::1", "name:mario-mbp",
                                      "name:marios-macbook-pro", "name:studio"}));
  Computer d = new_computer("", "   ");
  EXPECT_TRUE(computer_keys(d).empty());
  // The union of c's six keys and "name:x" from the second computer gives seven. An empty or blank
  // host adds no key.
  EXPECT_EQ(saved_computer_keys(std::vector<Computer>{c, new_computer("x", "")}).size(), 7u);

  DirectoryRow row{.name = "Anna's MacBook Air", .key = {RowKey::Kind::Service, "Anna's MacBook Air"},
                   .tailnet_address = "100.100.1.3", .lan_address = "192.168.1.3", .likely_mac = true,
                   .has_selka = true, .platform = HostPlatform::Mac};
  // A row's keys come from its name and its two addresses. The scanned row below has only its LAN
  // address key.
  EXPECT_EQ(row_keys(row), (KeySet{"ip:100.100.1.3", "ip:192.168.1.3", "name:annas-macbook-air"}));
  EXPECT_TRUE(looks_like_laptop(row));
  auto fromrow = computer_from_row(row);
  EXPECT_EQ(fromrow.name, "Anna's MacBook Air");
  // A service row leaves host empty and carries its name as the second name. The username comes
  // from the owner word only when likely_mac is set, as the Windows row below shows. Selka alone
  // gives Vantrel mode.
  EXPECT_EQ(fromrow.host, "");
  EXPECT_EQ(fromrow.bonjour_name, std::optional<std::string>("Anna's MacBook Air"));
  EXPECT_EQ(fromrow.port, 5900);
  EXPECT_EQ(fromrow.tailscale_address, std::optional<std::string>("100.100.1.3"));
  EXPECT_EQ(fromrow.local_address, std::optional<std::string>("192.168.1.3"));
  EXPECT_EQ(fromrow.has_realtime_host, std::optional<bool>(true));
  EXPECT_EQ(fromrow.host_platform, std::optional<std::string>("mac"));
  EXPECT_EQ(fromrow.username, "anna");
  EXPECT_EQ(fromrow.connection_mode, ConnectionMode::Vantrel);
  EXPECT_FALSE(fromrow.selka_service_name);

  DirectoryRow win{.name = "Mario's PC", .key = {RowKey::Kind::Service, "Mario's PC"}, .likely_mac = false,
                   .has_selka = true, .platform = HostPlatform::Windows};
  EXPECT_EQ(computer_from_row(win).username, "");
  EXPECT_EQ(computer_from_row(win).host_platform, std::optional<std::string>("windows"));

  DirectoryRow scanned{.name = "Mac", .key = {RowKey::Kind::Scanned, "192.168.1.60"}, .lan_address = "192.168.1.60",
                       .vnc_port = 5901, .likely_mac = true, .has_vnc = true};
  EXPECT_EQ(row_keys(scanned), (KeySet{"ip:192.168.1.60"}));
  auto sc = computer_from_row(scanned);
  // A scanned row connects by its LAN address and probed port through ScreenSharing, with no
  // second name or platform.
  EXPECT_EQ(sc.host, "192.168.1.60");
  EXPECT_EQ(sc.port, 5901);
  EXPECT_FALSE(sc.bonjour_name);
  EXPECT_EQ(sc.connection_mode, ConnectionMode::ScreenSharing);
  EXPECT_EQ(sc.has_realtime_host, std::optional<bool>(false));
  EXPECT_FALSE(sc.host_platform);
  EXPECT_FALSE(looks_like_laptop(scanned));
}

TEST(DirectoryMaintenance, InsertRemoveReplace) {
  Directory d;
  directory_insert(d, true, service("Studio", {"192.168.1.2"}, 5900));
  // A second insert under the same name in the other map adds an entry without replacing the
  // first.
  directory_insert(d, false, service("Studio", {"192.168.1.2"}, 5960));
  EXPECT_EQ(d.vnc_services.size(), 1u);
  EXPECT_EQ(d.selka_services.size(), 1u);
  directory_remove(d, true, "Studio");
  EXPECT_TRUE(d.vnc_services.empty());
  EXPECT_EQ(d.selka_services.size(), 1u);
  // Removing an unknown name is a no-op.
  directory_remove(d, true, "Nothing");
  // Reinserting under an existing name replaces both the address list and the port.
  directory_insert(d, false, service("Studio", {"10.0.0.9"}, 6000));
  EXPECT_EQ(d.selka_services.at("Studio").addresses, (std::vector<IpAddress>{ip("10.0.0.9")}));
  EXPECT_EQ(d.selka_services.at("Studio").port, 6000);
  set_tailnet_name(d, "Studio", "100.100.1.1");
  set_tailnet_name(d, "Studio", "100.100.1.2");
  directory_remove(d, false, "Studio");
  // Removing a service leaves its tailnet name, and the later set_tailnet_name call overrode the
  // earlier one.
  EXPECT_EQ(d.tailnet_names.at("Studio"), "100.100.1.2");  // tailnet names stay

  d.scanning = true;
  // For a duplicate address the later hit wins, the scanning flag is cleared, and hits are keyed
  // in numeric address order, so .5 comes before .20.
  replace_scan_hits(d, {hit("192.168.1.20", "first"), hit("192.168.1.5", "x"), hit("192.168.1.20", "second")});
  EXPECT_FALSE(d.scanning);
  ASSERT_EQ(d.scan_hits.size(), 2u);
  EXPECT_EQ(d.scan_hits.at(ip("192.168.1.20")).banner, "second");
  EXPECT_EQ(d.scan_hits.begin()->first, ip("192.168.1.5"));
  d.scanning = true;
  // An empty list still clears earlier hits and the scanning flag.
  replace_scan_hits(d, {});
  EXPECT_TRUE(d.scan_hits.empty());
  EXPECT_FALSE(d.scanning);
}

TEST(DirectoryMaintenance, Endpoints) {
  Directory d;
  directory_insert(d, false, service("A", {"fe80::1", "192.168.1.5"}, 5960));
  directory_insert(d, false, service("B", {"2001:db8::5"}, 5960));
  directory_insert(d, false, service("C", {}, 5960));
  directory_insert(d, true, service("V", {"2001:db8::5"}, 5900));
  directory_insert(d, false, service("L", {"fe80::7%vtv"}, 5960));
  directory_insert(d, true, service("L", {"fe80::7%vtv"}, 5900));
  // A zoned link-local address is used when it is the only one, and it keeps its zone. The VNC
  // form returns the bare host text and port without brackets.
  EXPECT_EQ(selka_service_endpoint(d, "L"), std::optional<std::string>("[fe80::7%vtv]:5960"));
  EXPECT_EQ(vnc_service_endpoint(d, "L"), (std::optional<std::pair<std::string, uint16_t>>{{"fe80::7%vtv", 5900}}));
  directory_remove(d, false, "L");
  directory_remove(d, true, "L");
  // A link-local address is skipped when a better one exists. Name lookup is case-sensitive, and a
  // service with no address has no endpoint.
  EXPECT_EQ(selka_service_endpoint(d, "A"), std::optional<std::string>("192.168.1.5:5960"));
  EXPECT_EQ(selka_service_endpoint(d, "B"), std::optional<std::string>("[2001:db8::5]:5960"));
  EXPECT_EQ(selka_service_endpoint(d, "C"), std::nullopt);
  EXPECT_EQ(selka_service_endpoint(d, "a"), std::nullopt);
  EXPECT_EQ(vnc_service_endpoint(d, "V"), (std::optional<std::pair<std::string, uint16_t>>{{"2001:db8::5", 5900}}));
  EXPECT_EQ(vnc_service_endpoint(d, "A"), std::nullopt);
  // Only selka services with an endpoint are listed, in name order, so C is absent.
  EXPECT_EQ(discovered_selka_endpoints(d),
            (std::vector<std::pair<std::string, std::string>>{{"A", "192.168.1.5:5960"}, {"B", "[2001:db8::5]:5960"}}));
}

TEST(DirectoryMaintenance, SubnetScanOrder) {
  auto order = subnet_scan_order(ip("192.168.1.10"), ip("255.255.255.0"), 1024);
  // The host list excludes the network, broadcast and own addresses, giving 253 on a /24.
  // Candidates alternate one below and one above the own address, moving outward.
  ASSERT_EQ(order.size(), 253u);
  EXPECT_EQ(order[0], ip("192.168.1.9"));
  EXPECT_EQ(order[1], ip("192.168.1.11"));
  EXPECT_EQ(order[2], ip("192.168.1.8"));
  EXPECT_EQ(order[3], ip("192.168.1.12"));
  // Distances 1 to 8 fill indexes 0 to 15. Distance 9 gives .1 and .19, and with nothing left
  // below, the rest run upward to .254.
  EXPECT_EQ(order[16], ip("192.168.1.1"));
  EXPECT_EQ(order[17], ip("192.168.1.19"));
  EXPECT_EQ(order.back(), ip("192.168.1.254"));
  EXPECT_EQ(subnet_scan_order(ip("192.168.1.10"), ip("255.255.255.0"), 4),
            (std::vector<IpAddress>{ip("192.168.1.9"), ip("192.168.1.11"), ip("192.168.1.8"), ip("192.168.1.12")}));
  auto from_one = subnet_scan_order(ip("192.168.1.1"), ip("255.255.255.0"), 3);
  EXPECT_EQ(from_one, (std::vector<IpAddress>{ip("192.168.1.2"), ip("192.168.1.3"), ip("192.168.1.4")}));
  EXPECT_TRUE(subnet_scan_order(ip("192.168.1.1"), ip("255.255.255.255"), 1024).empty());
  EXPECT_TRUE(subnet_scan_order(ip("192.168.1.1"), ip("255.255.255.254"), 1024).empty());
  EXPECT_EQ(subnet_scan_order(ip("10.0.0.1"), ip("255.255.255.252"), 10), (std::vector<IpAddress>{ip("10.0.0.2")}));
  // The ends of the address space never wrap around.
  EXPECT_EQ(subnet_scan_order(ip("255.255.255.254"), ip("0.0.0.0"), 2),
            (std::vector<IpAddress>{ip("255.255.255.253"), ip("255.255.255.252")}));
  EXPECT_EQ(subnet_scan_order(ip("0.0.0.1"), ip("0.0.0.0"), 2), (std::vector<IpAddress>{ip("0.0.0.2"), ip("0.0.0.3")}));
  EXPECT_EQ(subnet_scan_order(ip("0.0.0.0"), ip("0.0.0.0"), 1), (std::vector<IpAddress>{ip("0.0.0.1")}));
  // The limit caps the list. A limit of zero or an IPv6 start address gives nothing.
  EXPECT_EQ(subnet_scan_order(ip("10.1.2.3"), ip("255.0.0.0"), 1024).size(), 1024u);
  EXPECT_TRUE(subnet_scan_order(ip("10.1.2.3"), ip("255.0.0.0"), 0).empty());
  EXPECT_TRUE(subnet_scan_order(ip("::1"), ip("255.0.0.0"), 10).empty());
}

TEST(DirectoryMaintenance, RfbBanner) {
  auto banner = [](std::string_view s) {
    return parse_rfb_banner(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(banner("RFB 003.889\n"), std::optional<std::string>("RFB 003.889"));
  EXPECT_EQ(banner("RFB 003.008\nmore bytes"), std::optional<std::string>("RFB 003.008"));
  // At least 12 bytes beginning with the exact uppercase "RFB " are needed. The first 12 bytes are
  // taken with trailing whitespace trimmed, so bytes after them are ignored.
  EXPECT_EQ(banner("RFB 003.008"), std::nullopt);  // 11 bytes
  EXPECT_EQ(banner("RFB_003.008\n"), std::nullopt);
  EXPECT_EQ(banner("rfb 003.008\n"), std::nullopt);
  // This 13-byte input has no newline and still parses. Each invalid byte becomes a three-byte
  // replacement sequence, and the trailing space is trimmed.
  EXPECT_EQ(banner("RFB \xFF\xFE" "3.008  "), std::optional<std::string>("RFB \xEF\xBF\xBD\xEF\xBF\xBD" "3.008"));
}
