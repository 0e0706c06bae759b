// The --discover mode of the real program against real DNS-SD, on the
// discovery tests' namespace LAN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/dnssd_lan.h"
#include "support/peers.h"
#include "support/vantrel_process.h"
#include "vt/discovery/discovery.h"
#include "vt/store/directory_rows.h"
#include "vt/store/targets.h"

namespace vt::discovery {
namespace {

using vt::testing::Lan;
using test::link_local;
using DiscoveryLan = test::DnssdLan;

struct ProgramRun {
  int code = -1;
  std::vector<std::string> out;
  std::string err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The real program in the viewer's namespace.
ProgramRun run_vantrel(const Lan& lan, std::vector<std::string> args) {
  std::vector<std::string> argv{"exec", lan.state().string(), "view", vt::app::testing::vantrel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vt::app::testing::run_process(Lan::script(), argv, {}, std::chrono::seconds(120));
  return {r.exit_code, lines_of(r.out), r.err};
}

// A host with no IPv4 address at all: found by its link-local IPv6 address,
// which carries the viewer's interface through the directory, the printed
// rows and the candidates, and the real program reaches its VNC server there.
TEST_F(DiscoveryLan, AHostOnLinkLocalIPv6AloneIsReachedOverItsInterface) {
  ASSERT_TRUE(rfb::test::have_program("Xvnc"));
  const IpAddress host_v6 = link_local(*lan, Lan::Side::Host);
  ASSERT_EQ(lan->run(Lan::Side::Host, {"ip", "addr", "del", "198.51.100.1/24", "dev", "vth"}), 0);
  const int display = rfb::test::free_display();
  auto xvnc = lan->spawn(Lan::Side::Host,
                         {"Xvnc", ":" + std::to_string(display), "-rfbport", "5900", "-geometry", "64x48", "-depth",
                          "24", "-nolisten", "tcp", "-SecurityTypes", "None"},
                         "xvnc.log");
  auto lab_vnc = publish("Lab", "_rfb._tcp", 5900);
  auto lab = publish("Lab", "_selka._udp", 5960, {"p=win"});
  std::string endpoint;
  int rc = lan->run_in(Lan::Side::View, [&] {
    auto d = Discovery::create(nullptr, "VNC Computer");
    ASSERT_TRUE(Lan::wait_until([&] {
      auto s = d->snapshot();
      return s.vnc_services.count("Lab") == 1 && !s.vnc_services.at("Lab").addresses.empty() &&
             s.selka_services.count("Lab") == 1 && !s.selka_services.at("Lab").addresses.empty();
    }));
    auto s = d->snapshot();
    EXPECT_EQ(s.vnc_services.at("Lab").addresses, std::vector{host_v6});
    EXPECT_EQ(host_v6.zone, "vtv");
    EXPECT_EQ(vt::store::selka_service_endpoint(s, "Lab"), "[" + host_v6.to_string() + "]:5960");
    auto vnc = vt::store::vnc_service_endpoint(s, "Lab");
    ASSERT_TRUE(vnc);
    EXPECT_EQ(vnc->first, host_v6.to_string());
    endpoint = "[" + vnc->first + "]:" + std::to_string(vnc->second);
    // Saved from its row, the computer connects through its discovered service.
    auto rows = vt::store::merge_discovered(s);
    ASSERT_EQ(rows.size(), 1u);
    vt::store::Computer c = vt::store::computer_from_row(rows[0]);
    EXPECT_EQ(vt::store::vnc_endpoints(c, vt::store::HostPort{vnc->first, vnc->second}).front().host,
              host_v6.to_string());
    std::FILE* f = std::fopen((lan->state() / "endpoint").c_str(), "w");
    if (f != nullptr) {
      std::fputs(endpoint.c_str(), f);
      std::fclose(f);
    }
  });
  ASSERT_EQ(rc, 0);
  endpoint = lan->log("endpoint");
  // The rows the program prints show the address with its interface. The
  // search ends as soon as the wanted Vantrel host is seen, so its VNC
  // service may or may not be resolved by then (a busy machine decides).
  auto found = run_vantrel(*lan, {"--discover", "--seconds", "60", "--expect-name", "Lab"});
  EXPECT_EQ(found.code, 0) << found.err;
  auto row = [&](const std::string& vnc) {
    return "found: \"Lab\" \u2014 PC with Vantrel; stream [" + host_v6.to_string() + "]:5960; VNC " + vnc +
           "; platform windows; Tailscale \u2014";
  };
  EXPECT_TRUE(std::find(found.out.begin(), found.out.end(), row("5900")) != found.out.end() ||
              std::find(found.out.begin(), found.out.end(), row("\u2014")) != found.out.end())
      << ::testing::PrintToString(found.out);
  // The real program's VNC client reaches the server at the address found.
  auto session = run_vantrel(*lan, {"--headless", "--vnc", endpoint, "--seconds", "60", "--expect-frames", "1"});
  EXPECT_EQ(session.code, 0) << endpoint << "\n" << ::testing::PrintToString(session.out) << session.err
                             << lan->log("xvnc.log");
}

const std::string kSearching5 =
    "Searching _selka._udp.local. and _rfb._tcp.local. for {} s (subnet \u2014, Tailscale off)";
const std::string kStudioLine =
    "found: \"Studio Mac\" \u2014 Mac with Vantrel; stream 198.51.100.1:5960; VNC \u2014; platform mac; Tailscale \u2014";
const std::string kOfficeLine =
    "found: \"Office PC\" \u2014 Mac (Screen Sharing); stream \u2014; VNC 5900; platform not said; Tailscale \u2014";

std::string searching(int seconds) {
  std::string s = kSearching5;
  return s.replace(s.find("{}"), 2, std::to_string(seconds));
}

TEST_F(DiscoveryLan, DiscoverModeFindsPublishedHostsAndFailsOtherwise) {
  // Nothing published: no rows, exit 1.
  auto none = run_vantrel(*lan, {"--discover", "--seconds", "1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, (std::vector<std::string>{searching(1), "FAILED: no Vantrel host found"}));
  EXPECT_EQ(none.err, "");

  auto studio = publish("Studio Mac", "_selka._udp", 5960, {"p=mac"});
  auto office = publish("Office PC", "_rfb._tcp", 5900);
  ASSERT_TRUE(Lan::wait_until([&] {
    auto log = lan->log("publish.log");
    return log.find("'Studio Mac'") != std::string::npos && log.find("'Office PC'") != std::string::npos;
  }));
  // An expected name that nobody has (case matters): everything is listed, exit 1.
  auto absent = run_vantrel(*lan, {"--discover", "--seconds", "8", "--expect-name", "studio mac"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(absent.out, (std::vector<std::string>{searching(8), kOfficeLine, kStudioLine,
                                                  "FAILED: no Vantrel host named \"studio mac\" found"}));
  // The host found: exit 0 as soon as it is seen.
  auto found = run_vantrel(*lan, {"--discover", "--seconds", "60", "--expect-name", "Studio Mac"});
  EXPECT_EQ(found.code, 0);
  ASSERT_GE(found.out.size(), 3u);
  EXPECT_EQ(found.out.front(), searching(60));
  EXPECT_EQ(found.out.back(), "OK: a Vantrel host was found");
  EXPECT_NE(std::find(found.out.begin(), found.out.end(), kStudioLine), found.out.end());
}

}  // namespace
}  // namespace vt::discovery
