/*
 * Runs network discovery for a fixed time. run_discover polls the merged snapshot every 200 ms
 * until a wanted host appears while no subnet scan is running. It then prints a "found: " line per
 * merged row and a verdict line, and returns 0 or 1. A row is wanted when it offers the Selka
 * service and, if a name was given, carries exactly that name.
 */
#include "headless/probe_mode.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "headless/console_text.h"
#include "vt/base/console_out.h"
#include "vt/discovery/discovery.h"
#include "vt/discovery/local_addresses.h"

namespace vt::discovery {
namespace {

// Em dash printed in place of any missing value.
constexpr std::string_view kDash = "\u2014";

bool wanted(const vt::store::DirectoryRow& row, const std::optional<std::string>& expect_name) {
  // Without an expected name, any row with the Selka service qualifies; names are compared
  // exactly.
  return row.has_selka && (!expect_name || row.name == *expect_name);
}

bool any_wanted(const std::vector<vt::store::DirectoryRow>& rows, const std::optional<std::string>& expect_name) {
  for (const auto& r : rows) {
    if (wanted(r, expect_name)) return true;
  }
  return false;
}

std::string_view kind_text(const vt::store::DirectoryRow& row) {
  // A Selka row is a PC only when its platform is Windows; any other or unknown platform reads as
  // a Mac.
  if (row.has_selka) return row.platform == vt::store::HostPlatform::Windows ? "PC with Vantrel" : "Mac with Vantrel";
  // A likely Mac counts as Screen Sharing only when it also offers VNC; every other row is a plain
  // VNC server.
  if (row.likely_mac && row.has_vnc) return "Mac (Screen Sharing)";
  return "VNC server";
}

void print_line(const std::string& line) {
  (void)vt::base::write_text(stdout, line + "\n");
}

}  // namespace

std::string found_line(const vt::store::DirectoryRow& row) {
  std::string platform = "not said";
  if (row.platform) platform = *row.platform == vt::store::HostPlatform::Windows ? "windows" : "mac";
  // A row without VNC shows a dash in place of a port, and a row without a stream endpoint or
  // Tailscale address shows a dash for it.
  return fmt::format("found: {} {} {}; stream {}; VNC {}; platform {}; Tailscale {}", vt::app::debug_quoted(row.name), kDash,
                     kind_text(row), vt::app::outside_text(row.selka_endpoint.value_or(std::string(kDash))),
                     row.has_vnc ? std::to_string(row.vnc_port) : std::string(kDash), platform,
                     vt::app::outside_text(row.tailnet_address.value_or(std::string(kDash))));
}

int run_discover(uint64_t seconds, const std::optional<std::string>& expect_name) {
  auto discovery = Discovery::create(nullptr, "VNC Computer");
  std::string subnet(kDash);
  // The subnet is printed as address/mask when a LAN IPv4 address is known.
  if (auto lan = lan_ipv4_address()) subnet = lan->first.to_string() + "/" + lan->second.to_string();
  std::string tailscale = "off";
  if (auto ts = tailscale_ipv4_address()) tailscale = ts->to_string();
  print_line(fmt::format("Searching {} and {} for {} s (subnet {}, Tailscale {})", kSelkaServiceType, kVncServiceType,
                         seconds, subnet, tailscale));
  std::fflush(stdout);

  // A duration beyond the clock's range runs as long as the clock goes.
  using std::chrono::steady_clock;
  auto end = vt::app::deadline_after(steady_clock::now(), seconds);
  bool seen = false;
  while (steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!any_wanted(vt::store::merge_discovered(discovery->snapshot()), expect_name)) continue;
    {
      auto dir = discovery->shared()->directory.lock();
      // While a scan is still running, the loop keeps waiting so that the scan's remaining hits
      // appear in the final list; a poisoned lock counts as no scan running.
      if (!dir.poisoned() && dir->scanning) continue;  // let the running scan's hits in
    }
    seen = true;
    break;
  }
  // A last snapshot after the loop, so a host that appears in the final interval still counts and
  // is listed.
  auto rows = vt::store::merge_discovered(discovery->snapshot());
  seen = seen || any_wanted(rows, expect_name);
  for (const auto& row : rows) print_line(found_line(row));
  int result = 0;
  if (seen) {
    print_line("OK: a Vantrel host was found");
  } else {
    print_line(fmt::format("FAILED: no Vantrel host{} found", expect_name ? " named " + vt::app::debug_quoted(*expect_name) : ""));
    result = 1;
  }
  std::fflush(stdout);
  // Discovery is destroyed before the result is returned.
  discovery.reset();
  return result;
}

}  // namespace vt::discovery

namespace vt::app {

int run_discovery_probe(const Options& options) {
  return vt::discovery::run_discover(options.seconds, options.expect_name);
}

}  // namespace vt::app
