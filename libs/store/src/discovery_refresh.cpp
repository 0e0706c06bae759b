/*
 * Brings saved computers up to date from a discovery snapshot, and lists selka services to probe
 * for computers that have none. Both functions only read the snapshot and the saved list; they
 * return new values for the caller to apply.
 */
#include "vt/store/discovery_refresh.h"

#include <set>

#include "vt/store/directory_rows.h"
#include "vt/store/targets.h"

namespace vt::store {

// Only computers with a bonjour_name are refreshed, and only clones that differ from the saved
// computer are returned. Discovery only adds or overwrites facts: a missing service never clears
// the tailnet address, the realtime-host flag or the local address.
std::vector<Computer> refresh_from_discovery(const DirectorySnapshot& snapshot, std::span<const Computer> computers) {
  std::vector<Computer> changed;
  for (const auto& saved : computers) {
    if (!saved.bonjour_name) continue;
    const std::string& name = *saved.bonjour_name;
    Computer c = computer_clone(saved);
    if (auto t = snapshot.tailnet_names.find(name); t != snapshot.tailnet_names.end()) c.tailscale_address = t->second;
    const BrowsedService* selka = nullptr;
    if (auto s = snapshot.selka_services.find(name); s != snapshot.selka_services.end()) {
      selka = &s->second;
      c.has_realtime_host = true;
      if (auto p = selka->txt.find("p"); p != selka->txt.end()) {
        if (auto platform = parse_platform(std::string_view(p->second))) set_host_platform(c, *platform);
      }
    }
    std::optional<IpAddress> selka_pref = selka ? preferred_address(*selka) : std::nullopt;
    // Follows the same LAN rule as merge_discovered. A selka IPv4 address in the tailnet range
    // sets nothing, and the VNC service is consulted only when the selka side gives no IPv4
    // address.
    if (selka_pref && selka_pref->is_v4()) {
      if (!in_tailnet_v4_range(*selka_pref)) c.local_address = selka_pref->to_string();
    } else if (auto v = snapshot.vnc_services.find(name); v != snapshot.vnc_services.end()) {
      auto vnc_pref = preferred_address(v->second);
      if (vnc_pref && vnc_pref->is_v4() && !in_tailnet_v4_range(*vnc_pref)) c.local_address = vnc_pref->to_string();
    }
    if (!computer_eq(c, saved)) changed.push_back(std::move(c));
  }
  return changed;
}

std::vector<ProbeTarget> probe_targets(const DirectorySnapshot& snapshot, std::span<const Computer> computers) {
  std::set<std::string> claimed;
  for (const auto& c : computers) {
    if (c.bonjour_name) claimed.insert(*c.bonjour_name);
    if (c.selka_service_name) claimed.insert(*c.selka_service_name);
  }
  // Unclaimed services with an address, in name order.
  auto candidates = discovered_selka_endpoints(snapshot);
  std::erase_if(candidates, [&](const auto& candidate) { return claimed.contains(candidate.first); });
  std::vector<ProbeTarget> out;
  for (const auto& c : computers) {
    // Each computer known by host key but without a bonjour name, whose own selka service is not
    // currently advertised, gets one target per unclaimed candidate. So n such computers and m
    // candidates give n times m targets.
    if (c.bonjour_name || !host_key_bytes(c)) continue;
    if (c.selka_service_name && snapshot.selka_services.contains(*c.selka_service_name)) continue;
    for (const auto& [name, endpoint] : candidates) out.push_back({c.id, name, endpoint});
  }
  return out;
}

}  // namespace vt::store
