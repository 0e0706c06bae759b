/*
 * Keeps the directory of discovered services, scan hits and tailnet names, and reads endpoints
 * back out of a snapshot. The is_vnc flag picks one of two maps for each browsed service, and
 * services are filed there by name, so a later record for a name replaces the earlier one. Scan
 * results replace the whole hit set at once and end the scanning state. Every endpoint lookup goes
 * through preferred_address, so a service with no address yields no endpoint.
 */
#include "vt/store/directory.h"

#include <fmt/core.h>

#include "vt/base/utf8.h"
#include "vt/store/directory_rows.h"

namespace vt::store {

std::string endpoint_text(const IpAddress& address, uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
  return fmt::format("[{}]:{}", address.to_string(), port);
}

void directory_insert(Directory& d, bool is_vnc, BrowsedService service) {
  auto& map = is_vnc ? d.vnc_services : d.selka_services;
  std::string key = service.name;
  map.insert_or_assign(std::move(key), std::move(service));
}

void directory_remove(Directory& d, bool is_vnc, std::string_view name) {
  auto& map = is_vnc ? d.vnc_services : d.selka_services;
  // Removing a name that is not present does nothing.
  if (auto it = map.find(std::string(name)); it != map.end()) map.erase(it);
}

void replace_scan_hits(Directory& d, std::vector<ScanHit> hits) {
  std::map<IpAddress, ScanHit> fresh;
  for (auto& h : hits) {
    IpAddress key = h.address;
    fresh.insert_or_assign(key, std::move(h));  // the last hit of an address wins
  }
  // Hits from earlier scans are dropped, not merged with the new ones.
  d.scan_hits = std::move(fresh);
  d.scanning = false;
}

void set_tailnet_name(Directory& d, std::string_view name, std::string_view address) {
  d.tailnet_names.insert_or_assign(std::string(name), std::string(address));
}

std::optional<std::string> selka_service_endpoint(const DirectorySnapshot& d, std::string_view name) {
  auto it = d.selka_services.find(std::string(name));
  if (it == d.selka_services.end()) return std::nullopt;
  auto address = preferred_address(it->second);
  if (!address) return std::nullopt;
  return endpoint_text(*address, it->second.port);
}

std::optional<std::pair<std::string, uint16_t>> vnc_service_endpoint(const DirectorySnapshot& d,
                                                                      std::string_view name) {
  auto it = d.vnc_services.find(std::string(name));
  if (it == d.vnc_services.end()) return std::nullopt;
  auto address = preferred_address(it->second);
  if (!address) return std::nullopt;
  // Unlike the selka form, the address and port come back separately and the address is never
  // bracketed.
  return std::pair{address->to_string(), it->second.port};
}

std::vector<std::pair<std::string, std::string>> discovered_selka_endpoints(const DirectorySnapshot& d) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, service] : d.selka_services) {
    if (auto address = preferred_address(service)) out.emplace_back(name, endpoint_text(*address, service.port));
  }
  return out;
}

std::vector<IpAddress> subnet_scan_order(const IpAddress& address, const IpAddress& netmask, std::size_t limit) {
  std::vector<IpAddress> out;
  if (!address.is_v4() || !netmask.is_v4()) return out;
  // 64-bit arithmetic: own +/- distance never wraps around the 32-bit space.
  const uint64_t own = address.v4_value();
  const uint64_t mask = netmask.v4_value();
  const uint64_t network = own & mask;
  const uint64_t broadcast = own | (~mask & 0xFFFFFFFFu);
  // A /31 or /32 mask leaves no host between network and broadcast, so nothing is scanned.
  if (network + 1 >= broadcast) return out;
  for (uint64_t d = 1; out.size() < limit; ++d) {
    bool below = own > network + d;  // own - d > network
    bool above = own + d < broadcast;
    if (!below && !above) break;
    if (below) out.push_back(IpAddress::from_v4(static_cast<uint32_t>(own - d)));
    if (above && out.size() < limit) out.push_back(IpAddress::from_v4(static_cast<uint32_t>(own + d)));
  }
  return out;
}

std::optional<std::string> parse_rfb_banner(std::span<const uint8_t> bytes) {
  // Only the first 12 bytes are kept, and only when they begin with "RFB ". Trailing white space,
  // such as a line end, is trimmed.
  if (bytes.size() < 12) return std::nullopt;
  if (bytes[0] != 'R' || bytes[1] != 'F' || bytes[2] != 'B' || bytes[3] != ' ') return std::nullopt;
  std::string text = base::utf8_lossy(bytes.first(12));
  return std::string(base::trim_unicode_space(text));
}

}  // namespace vt::store
