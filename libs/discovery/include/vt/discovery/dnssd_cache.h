#pragma once
// What DNS-SD browsing has learned about one service type, and when an
// instance counts as found, changed or gone.
//
// Plain data: no threads, locks or system calls; time is passed in as a
// monotonic instant. The DNS-SD thread owns one `ServiceCache` per browsed
// type, feeds it browse records and resolve results, runs expiry at least
// once a second, hands the resulting changes to the service sink and starts
// resolves for the names the cache asks for.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vt/store/directory.h"
#include "vt/store/ip_address.h"

namespace vt::discovery {

using Clock = std::chrono::steady_clock;
using vt::store::BrowsedService;
using vt::store::IpAddress;

// An instance lives at least this long after a pointer record announced it.
inline constexpr std::chrono::seconds kMinInstanceLifetime{120};
// An incomplete instance, or one announced again, is resolved again at most
// this often. A resolve answer replaces the addresses of its host.
inline constexpr std::chrono::seconds kResolveRetry{30};

struct BrowseRecord {
  struct Ptr {
    std::string target;
  };
  struct Srv {
    std::string host;
    uint16_t port = 0;
  };
  struct Txt {
    std::vector<std::string> strings;
  };
  struct Address {
    IpAddress address;
  };
  std::string owner;
  uint32_t ttl = 0;
  std::variant<Ptr, Srv, Txt, Address> data;
};

struct ResolvedInstance {
  std::string instance_name;
  std::string host_name;
  std::vector<IpAddress> addresses;
  std::map<std::string, std::string> txt;  // keys already lower-cased
  uint16_t port = 0;                       // 0 when none was given
};

struct ServiceChange {
  struct Found {
    BrowsedService service;
  };
  struct Removed {
    std::string name;
  };
  std::variant<Found, Removed> change;
  bool operator==(const ServiceChange& o) const;
};

struct CacheUpdate {
  std::vector<ServiceChange> changes;
  std::vector<std::string> resolve;  // display names of instances to resolve
};

struct InstanceEntry {
  std::string display_name;  // the pointer target as received, trailing dots removed
  std::optional<BrowsedService> announced;
  Clock::time_point expiry;
  std::optional<Clock::time_point> last_resolve_request;
  bool resolve_in_flight = false;
  bool resolved = false;
};

// An ordered set of addresses: IPv4 before IPv6, each ascending.
using AddressSet = std::set<IpAddress>;

struct ServiceCache {
  std::string type_name;  // normalized: "_selka._udp.local"
  std::unordered_map<std::string, std::pair<std::string, uint16_t>> srv;
  std::unordered_map<std::string, std::map<std::string, std::string>> txt;
  std::unordered_map<std::string, AddressSet> addresses;
  std::map<std::string, InstanceEntry> instances;
  // Instances whose evaluation may give something: changed since they were
  // last evaluated, or still incomplete. The others are announced as they are,
  // so an evaluation passes them over (it stays linear in what changed, not
  // in the number of instances).
  std::set<std::string> pending;
  // Host -> the instances whose service record points at it (mirrors `srv`).
  std::unordered_map<std::string, std::set<std::string>> srv_by_host;
};

// Trailing dots removed, ASCII letters lower-cased.
std::string normalize_name(std::string_view name);
ServiceCache new_service_cache(std::string_view service_type);
bool is_service_instance(std::string_view type_name, std::string_view name);
// The display form of an instance name: the type removed, DNS escapes decoded,
// read as UTF-8 ("Studio\032Mac._selka._udp.local." -> "Studio Mac").
std::string strip_service_suffix(std::string_view name, std::string_view type);
// TXT strings into a map: empty strings and empty keys skipped, keys
// lower-cased, the first of equal keys counts.
std::map<std::string, std::string> parse_txt_strings(const std::vector<std::string>& strings);

CacheUpdate dnssd_apply_records(ServiceCache& cache, const std::vector<BrowseRecord>& records, Clock::time_point now);
CacheUpdate dnssd_apply_resolved(ServiceCache& cache, const ResolvedInstance& resolved, Clock::time_point now);
void dnssd_collect_changes(ServiceCache& cache, Clock::time_point now, CacheUpdate& update);
std::vector<ServiceChange> dnssd_expire_instances(ServiceCache& cache, Clock::time_point now);
void dnssd_resolve_failed(ServiceCache& cache, std::string_view instance_name);

}  // namespace vt::discovery
