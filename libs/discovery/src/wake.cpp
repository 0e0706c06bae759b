/*
 * Works out where wake-on-LAN packets go for a computer and sends them on a detached thread.
 * start_wake_thread parses the computer's stored MAC texts. The thread then collects broadcast
 * addresses, builds the target list with wake_targets, and sends one packet per MAC, target and
 * port.
 */
#include "vt/discovery/wake.h"

#include <algorithm>
#include <system_error>

#include "vt/base/log.h"
#include "vt/base/thread.h"
#include "vt/discovery/local_addresses.h"

namespace vt::discovery {
namespace {

Ipv4Address v4_of(const vt::store::IpAddress& a) { return a.v4(); }

}  // namespace

std::vector<Ipv4Address> wake_targets(const vt::store::Computer& computer,
                                                  std::span<const vt::store::IpAddress> broadcasts) {
  std::optional<Ipv4Address> first;
  // Only the first broadcast goes to wake_ipv4_targets; the rest are appended afterwards.
  if (!broadcasts.empty()) first = v4_of(broadcasts.front());
  std::optional<Ipv4Address> local;
  if (computer.local_address) {
    auto ip = vt::store::parse_ip_address(*computer.local_address);
    if (ip && ip->is_v4()) local = ip->v4();
  }
  auto list = wake_ipv4_targets(first, local, computer.host);
  for (std::size_t i = 1; i < broadcasts.size(); ++i) list.push_back(v4_of(broadcasts[i]));
  // The appended broadcasts can repeat targets already listed, so the list is sorted and
  // deduplicated again.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::size_t wake_on_lan_thread(const vt::store::Computer& computer, std::span<const MacAddress> macs) {
  auto broadcasts = ipv4_broadcast_targets();
  auto targets = wake_targets(computer, broadcasts);
  std::size_t count = send_magic_packets(macs, targets);
  vt::base::log_error("Wake on LAN for {}: {} packets", computer.name, count);
  return count;
}

bool start_wake_thread(const vt::store::Computer& computer) {
  std::vector<MacAddress> macs;
  for (const auto& text : computer.wake_addresses) {
    // Texts that do not parse are skipped; the function returns false only when none parse.
    if (auto mac = parse_mac_address(text)) macs.push_back(*mac);
  }
  if (macs.empty()) return false;
  try {
    // computer and macs are copied into the thread, so the caller's objects need not outlive it.
    vt::base::spawn_detached("vantrel-wake", [computer, macs] { wake_on_lan_thread(computer, macs); });
  } catch (const std::system_error&) {
    // Nothing sent, nothing printed.
  }
  return true;
}

}  // namespace vt::discovery
