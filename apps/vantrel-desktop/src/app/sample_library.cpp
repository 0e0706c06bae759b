/*
 * Builds the in-memory sample data for the demo mode: three saved computers, and a discovery
 * directory with local-network services and one scan hit. Sample host keys come from key_of, and
 * each directory entry is built by demo_computer_entry before it goes to store::directory_insert.
 */
#include "app/sample_library.h"

#include <string>

namespace vt::app {
namespace {
// Repeats the byte's two lowercase hex digits 32 times, giving a 64-character key; for example,
// 0x02 gives "02" repeated 32 times.
std::string key_of(uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}
}  // namespace

store::Library sample_library(Language language, int64_t now) {
  store::Library lib;
  auto mac = store::new_computer("Mac Studio", "192.168.1.20");
  mac.host_key = key_of(0x01);
  mac.host_platform = "mac";
  mac.has_realtime_host = true;
  mac.tailscale_address = "100.101.12.20";
  // Two hours before `now` (7200 s); the Office PC's 259200 s is three days.
  mac.last_connected = now - 7200;
  auto pc = store::new_computer(language == Language::Italian ? "PC dell'ufficio" : "Office PC", "192.168.1.40");
  pc.host_key = key_of(0x02);
  pc.host_platform = "windows";
  pc.has_realtime_host = true;
  pc.last_connected = now - 259200;
  auto linux_lab = store::new_computer("Linux Lab", "10.0.0.31");
  linux_lab.connection_mode = store::ConnectionMode::ScreenSharing;
  lib.computers = {std::move(mac), std::move(pc), std::move(linux_lab)};
  return lib;
}

store::BrowsedService demo_computer_entry(std::string_view name, std::string_view ipv4, uint16_t port,
                                          std::optional<std::string_view> platform) {
  store::BrowsedService s;
  s.name = std::string(name);
  // An address that fails to parse leaves the address list empty instead of failing.
  if (auto ip = store::parse_ip_address(ipv4)) s.addresses.push_back(*ip);
  s.port = port;
  if (platform) s.txt["p"] = std::string(*platform);
  return s;
}

store::Directory sample_directory(Language language) {
  store::Directory d;
  d.default_vnc_name = std::string(tr(language, UiText::VncComputer));
  store::directory_insert(d, false, demo_computer_entry("MacBook Air", "192.168.1.23", 5960, "mac"));
  // This name is the same as the first entry's; the library area skips a VNC service whose name an
  // own-protocol service already has, so the name can show once.
  store::directory_insert(d, true, demo_computer_entry("MacBook Air", "192.168.1.23", 5900, std::nullopt));
  store::directory_insert(d, false, demo_computer_entry("WORKSTATION", "192.168.1.44", 5960, "win"));
  store::ScanHit hit;
  hit.banner = "RFB 003.008";
  hit.address = *store::parse_ip_address("192.168.1.60");
  hit.port = 5900;
  store::replace_scan_hits(d, {hit});
  return d;
}

}  // namespace vt::app
