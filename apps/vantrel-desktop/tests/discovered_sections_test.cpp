// What the discovered and tailnet rows show, when the Tailscale-off banner
// shows, the link sheet's candidate credential and its error texts.
#include <gtest/gtest.h>

#include "library/discovered_sections.h"
#include "library/tailscale_sheet.h"
#include "vt/store/tailscale.h"

namespace vt::app {
namespace {

using discovery::TailscaleError;
constexpr int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

store::Device device(std::string os, std::vector<std::string> addresses, std::optional<std::string> last_seen,
                     std::optional<bool> connected) {
  store::Device d;
  d.id = "1";
  d.name = "studio.tail1234.ts.net.";
  d.hostname = "Studio";
  if (!os.empty()) d.os = os;
  d.addresses = std::move(addresses);
  d.last_seen = std::move(last_seen);
  d.connected_to_control = connected;
  return d;
}

TEST(DiscoveredSections, TailnetRows) {
  const std::string mid = " \xC2\xB7 ";
  struct Case {
    store::Device d;
    DiscoveredRowLook look;
  } cases[] = {
      // the reported flag wins over a recent lastSeen
      {device("macOS", {"fd7a:115c:a1e0::a", "100.64.0.10"}, "2025-12-31T23:59:50Z", false),
       {ComputerIcon::Desktop, "Studio", "macOS" + mid + "100.64.0.10", false}},
      {device("windows", {"100.64.0.11"}, "2025-12-31T23:55:01Z", std::nullopt),  // 299 s ago
       {ComputerIcon::Pc, "Studio", "windows" + mid + "100.64.0.11", true}},
      {device("linux", {"100.64.0.12"}, "2025-12-31T23:55:00Z", std::nullopt),  // 300 s ago
       {ComputerIcon::Pc, "Studio", "linux" + mid + "100.64.0.12", false}},
      {device("linux", {"100.64.0.12"}, "2026-01-01T01:00:00Z", std::nullopt),  // in the future
       {ComputerIcon::Pc, "Studio", "linux" + mid + "100.64.0.12", true}},
      {device("linux", {"100.64.0.12"}, "yesterday", std::nullopt), {ComputerIcon::Pc, "Studio", "linux" + mid + "100.64.0.12", false}},
      // only IPv6: the name without its trailing dots; no os: the address alone
      {device("", {"fd7a:115c:a1e0::b"}, std::nullopt, true), {ComputerIcon::Pc, "Studio", "studio.tail1234.ts.net", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(tailnet_row_look(c.d, kNow), c.look) << c.look.subtitle;
}

TEST(DiscoveredSections, NetworkRows) {
  auto row = [](bool selka, bool mac, std::optional<store::HostPlatform> platform, store::RowKey::Kind kind,
                std::string name) {
    store::DirectoryRow r;
    r.name = std::move(name);
    r.has_selka = selka;
    r.likely_mac = mac;
    r.platform = platform;
    r.key = {kind, kind == store::RowKey::Kind::Scanned ? "192.168.1.60" : r.name};
    return r;
  };
  using K = store::RowKey::Kind;
  const std::string mid = " \xC2\xB7 ";
  struct Case {
    store::DirectoryRow row;
    ComputerIcon icon;
    std::string subtitle;
  } cases[] = {
      {row(false, false, std::nullopt, K::Scanned, "VNC Computer"), ComputerIcon::Pc, "VNC Server" + mid + "192.168.1.60"},
      {row(false, true, std::nullopt, K::Scanned, "iMac"), ComputerIcon::Desktop, "Mac (Screen Sharing)" + mid + "192.168.1.60"},
      {row(false, true, std::nullopt, K::Service, "Ada's MacBook Pro"), ComputerIcon::Laptop, "Mac (Screen Sharing)"},
      {row(true, false, store::HostPlatform::Windows, K::Service, "WORKSTATION"), ComputerIcon::Pc, "PC with Vantrel"},
      {row(true, true, store::HostPlatform::Mac, K::Service, "Studio"), ComputerIcon::Desktop, "Mac with Vantrel"},
  };
  for (const auto& c : cases) {
    const DiscoveredRowLook look = network_row_look(c.row, Language::English);
    EXPECT_EQ(look.subtitle, c.subtitle);
    EXPECT_EQ(look.icon, c.icon) << c.subtitle;
    EXPECT_EQ(look.name, c.row.name);
    EXPECT_FALSE(look.online);
  }
  EXPECT_EQ(network_row_look(cases[0].row, Language::Italian).subtitle, "Server VNC" + mid + "192.168.1.60");
}

TEST(DiscoveredSections, TheBannerNeedsASavedTailnetComputerAndNoTailnetAddress) {
  auto state_with = [](std::optional<store::IpAddress> address) {
    discovery::TailscaleEnvironment env;
    env.tailnet_address = [address] { return address; };
    return discovery::new_tailscale_state(std::nullopt, env);
  };
  LibraryView view;
  view.tailscale = state_with(std::nullopt);
  view.library.computers.push_back(store::new_computer("Office", "192.168.1.40"));
  EXPECT_FALSE(tailscale_off_banner_shown(view));
  for (const char* host : {" 100.101.12.20 ", "studio.tail1234.ts.net"}) {
    view.library.computers.resize(1);
    view.library.computers.push_back(store::new_computer("Studio", host));
    EXPECT_TRUE(tailscale_off_banner_shown(view)) << host;
  }
  view.library.computers.back().bonjour_name = "Studio";  // found on the LAN by name
  EXPECT_FALSE(tailscale_off_banner_shown(view));
  view.library.computers.back().bonjour_name.reset();
  view.tailscale = state_with(store::IpAddress::from_v4({100, 64, 0, 5}));
  EXPECT_FALSE(tailscale_off_banner_shown(view));
  view.tailscale = state_with(std::nullopt);
  view.demo = true;
  EXPECT_FALSE(tailscale_off_banner_shown(view));
}

// The rows are built once per change of what they come from: frames with
// nothing new keep them; a directory change, a computer saved or renamed, new
// tailnet devices, a poisoned directory lock or another discovery service
// build them again before the next frame draws them.
TEST(DiscoveredSections, RowsAreBuiltOncePerChange) {
  const auto vnc_service = [](std::string name, const char* address) {
    store::BrowsedService s;
    s.name = std::move(name);
    s.addresses = {*store::parse_ip_address(address)};
    s.port = 5900;
    return s;
  };
  store::Directory directory;
  store::directory_insert(directory, true, vnc_service("Attic", "192.168.1.20"));
  LibraryView view;
  view.discovery = DiscoveryFeed(discovery::Discovery::prepared(directory));
  discovery::TailscaleEnvironment env;
  env.tailnet_address = [] { return std::nullopt; };
  env.start_thread = [](std::function<void()> body) { body(); };
  env.fetch = [](const store::Credential&, std::optional<discovery::CachedToken>) -> discovery::FetchResult {
    return discovery::FetchedDevices{{device("linux", {"100.64.0.12"}, std::nullopt, true)}, std::nullopt};
  };
  view.tailscale = discovery::new_tailscale_state(store::Credential{store::Credential::ApiKey{"k"}}, env);

  // What three frames show, and how many builds they took.
  const auto frames = [&] {
    std::vector<std::string> names;
    const uint64_t before = view.discovered_rows.builds;
    for (int frame = 0; frame < 3; ++frame) {
      const DiscoveredRows& rows = update_discovered_rows(view);
      names.clear();
      for (const auto& d : rows.tailnet) names.push_back("ts:" + store::device_display_name(d));
      for (const auto& r : rows.network) names.push_back(r.name);
    }
    return std::pair{names, view.discovered_rows.builds - before};
  };
  using Shown = std::pair<std::vector<std::string>, uint64_t>;
  EXPECT_EQ(frames(), (Shown{{"Attic"}, 1}));
  EXPECT_EQ(frames(), (Shown{{"Attic"}, 0}));  // nothing changed: nothing built

  // The discovery threads' way: the directory under its lock, then the generation.
  store::directory_insert(*view.discovery.shared().directory.lock(), true, vnc_service("Cellar", "192.168.1.21"));
  view.discovery.shared().changed();
  EXPECT_EQ(frames(), (Shown{{"Attic", "Cellar"}, 1}));

  // Saved under a row's name, its row goes at once; renamed, it comes back.
  ASSERT_TRUE(view.library.upsert_computer(store::new_computer("Attic", "10.0.0.9")));
  EXPECT_EQ(frames(), (Shown{{"Cellar"}, 1}));
  store::Computer renamed = view.library.computers[0];
  renamed.name = "Office";
  ASSERT_TRUE(view.library.upsert_computer(renamed));
  EXPECT_EQ(frames(), (Shown{{"Attic", "Cellar"}, 1}));

  discovery::tailscale_refresh(view.tailscale, nullptr);  // the fetch stores one device
  EXPECT_EQ(frames(), (Shown{{"ts:Studio", "Attic", "Cellar"}, 1}));
  discovery::tailscale_disconnect(view.tailscale);
  EXPECT_EQ(frames(), (Shown{{"Attic", "Cellar"}, 1}));

  // Another service at the generation the last one had.
  store::Directory other;
  store::directory_insert(other, true, vnc_service("Den", "192.168.1.22"));
  view.discovery = DiscoveryFeed(discovery::Discovery::prepared(other));
  EXPECT_EQ(frames(), (Shown{{"Den"}, 1}));
  view.discovery.shared().directory.poison();  // read as empty
  EXPECT_EQ(frames(), (Shown{{}, 1}));
}

TEST(TailscaleSheet, CandidateCredentialAndErrorTexts) {
  TailscaleForm form;
  form.client_id = "\xE2\x80\x83 id-1 \t";  // an em space and a tab around it
  form.client_secret = "   ";
  form.token = "tskey-api-x";
  EXPECT_FALSE(candidate_credential(form));  // a secret of blanks only
  form.client_secret = " s3cret ";
  EXPECT_EQ(candidate_credential(form), (store::Credential{store::Credential::Oauth{"id-1", "s3cret"}}));
  form.kind = TailscaleForm::Kind::ApiAccessToken;  // the other kind's texts stay but don't count
  EXPECT_EQ(candidate_credential(form), (store::Credential{store::Credential::ApiKey{"tskey-api-x"}}));
  form.token = "\n";
  EXPECT_FALSE(candidate_credential(form));

  EXPECT_EQ(tailscale_error_text(Language::English, {TailscaleError::ServiceError{500}}),
            "The Tailscale service returned an error (500).");
  EXPECT_EQ(tailscale_error_text(Language::English, {TailscaleError::Unreachable{"Timeout was reached"}}),
            "Tailscale can't be reached: Timeout was reached");
  EXPECT_EQ(tailscale_error_text(Language::Italian, {TailscaleError::InvalidResponse{}}),
            "Risposta non valida dal servizio Tailscale.");
  EXPECT_EQ(tailscale_error_text(Language::English, {TailscaleError::Rejected{}}),
            "Tailscale rejected the credentials: make sure they're correct, not expired, and allowed to read devices.");
}

}  // namespace
}  // namespace vt::app
