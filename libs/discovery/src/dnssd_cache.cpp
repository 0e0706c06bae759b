/*
 * Keeps a DNS-SD cache for one service type and turns browse records and resolve answers into
 * Found and Removed changes. PTR records under the type create instances, while SRV and TXT
 * records are stored by instance key and addresses by host key. Any record that touches a known
 * instance marks it pending. dnssd_collect_changes then checks each pending instance: a complete
 * one is announced when it differs from its last announcement, and an incomplete one asks for a
 * resolve at most once per kResolveRetry. Every key is a normalized name, with trailing dots cut
 * and ASCII letters lowercased.
 */
#include "vt/discovery/dnssd_cache.h"

#include <algorithm>

#include "vt/base/utf8.h"

namespace vt::discovery {
namespace {

// Only ASCII letters change, so the bytes of UTF-8 sequences pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The comparison ignores ASCII case, so "Box._VNC._tcp" ends with "._vnc._tcp".
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (suffix.size() > s.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// A backslash followed by three digits worth at most 255 becomes that byte; any other backslash
// takes the next character literally, and a backslash at the very end is kept. Examples:
// "My\032Box" gives "My Box", "\." gives ".", and "\999" gives "999", because 999 is over 255.
std::string decode_dns_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      if (v <= 255) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i + 1]);
    ++i;
  }
  return out;
}

// Every instance whose service record points at `host`.
void mark_host(ServiceCache& cache, const std::string& host) {
  // srv_by_host is the reverse index from a host to the instances whose SRV record names it; only
  // instances still in the cache are marked.
  auto it = cache.srv_by_host.find(host);
  if (it == cache.srv_by_host.end()) return;
  for (const auto& key : it->second) {
    if (cache.instances.count(key) != 0) cache.pending.insert(key);
  }
}

// Keeps srv_by_host in step: the key leaves its host's set, and a host set left empty is dropped.
void erase_srv(ServiceCache& cache, const std::string& key) {
  auto it = cache.srv.find(key);
  if (it == cache.srv.end()) return;
  auto h = cache.srv_by_host.find(it->second.first);
  if (h != cache.srv_by_host.end()) {
    h->second.erase(key);
    if (h->second.empty()) cache.srv_by_host.erase(h);
  }
  cache.srv.erase(it);
}

// Erasing first removes the key from its old host's set when the SRV record now names a different
// host.
void set_srv(ServiceCache& cache, const std::string& key, std::string host, uint16_t port) {
  erase_srv(cache, key);
  cache.srv_by_host[host].insert(key);
  cache.srv.emplace(key, std::pair{std::move(host), port});
}

void mark(ServiceCache& cache, const std::string& key) {
  if (cache.instances.count(key) != 0) cache.pending.insert(key);
}

}  // namespace

// Two changes are equal when they are the same kind and carry an equal service or an equal name.
bool ServiceChange::operator==(const ServiceChange& o) const {
  if (change.index() != o.change.index()) return false;
  if (const auto* f = std::get_if<Found>(&change)) return f->service == std::get<Found>(o.change).service;
  return std::get<Removed>(change).name == std::get<Removed>(o.change).name;
}

std::string normalize_name(std::string_view name) {
  name = trim_dots(name);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

ServiceCache new_service_cache(std::string_view service_type) {
  ServiceCache c;
  c.type_name = normalize_name(service_type);
  return c;
}

// type_name must already be normalized. With "_vnc._tcp.local", the name "Box._vnc._tcp.local." is
// an instance, while "_vnc._tcp.local" is too short and "x_vnc._tcp.local" has no dot before the
// type.
bool is_service_instance(std::string_view type_name, std::string_view name) {
  std::string n = normalize_name(name);
  if (n.size() <= type_name.size() + 1) return false;
  if (!n.ends_with(type_name)) return false;
  return n[n.size() - type_name.size() - 1] == '.';
}

// "Box\032One._vnc._tcp.local." with type "_vnc._tcp.local" gives "Box One"; invalid UTF-8 left
// after decoding is made lossy rather than rejected.
std::string strip_service_suffix(std::string_view name, std::string_view type) {
  name = trim_dots(name);
  type = trim_dots(type);
  if (ends_with_nocase(name, type)) {
    name = name.substr(0, name.size() - type.size());
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  }
  return vt::base::utf8_lossy(decode_dns_escapes(name));
}

// Empty strings and strings starting with '=' are skipped, and a string without '=' gets an empty
// value. Keys are lowercased and the first one wins: ["Path=/a", "path=/b", "flag"] gives path
// "/a" and flag "".
std::map<std::string, std::string> parse_txt_strings(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> out;
  for (const auto& s : strings) {
    if (s.empty() || s.front() == '=') continue;
    auto eq = s.find('=');
    std::string key = s.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

CacheUpdate dnssd_apply_records(ServiceCache& cache, const std::vector<BrowseRecord>& records, Clock::time_point now) {
  CacheUpdate update;
  for (const auto& r : records) {
    if (const auto* ptr = std::get_if<BrowseRecord::Ptr>(&r.data)) {
      // Only PTR records owned by this service type that point at an instance of it are used.
      if (normalize_name(r.owner) != cache.type_name || !is_service_instance(cache.type_name, ptr->target)) continue;
      std::string key = normalize_name(ptr->target);
      if (r.ttl > 0) {
        // A positive TTL gives a lifetime of at least kMinInstanceLifetime.
        auto life = std::max<std::chrono::seconds>(kMinInstanceLifetime, std::chrono::seconds(r.ttl));
        auto expiry = now + life;
        auto [it, inserted] = cache.instances.try_emplace(key);
        if (inserted) {
          it->second.display_name = std::string(trim_dots(ptr->target));
          it->second.expiry = expiry;
          cache.pending.insert(key);
        } else {
          // Announced again: what it said may have changed since its last
          // resolve (a new address), so it is resolved again when due.
          InstanceEntry& entry = it->second;
          bool due = !entry.last_resolve_request || now - *entry.last_resolve_request >= kResolveRetry;
          // The instance is re-resolved only if it was resolved before and no resolve is in
          // flight.
          if (entry.resolved && !entry.resolve_in_flight && due) {
            entry.resolve_in_flight = true;
            entry.last_resolve_request = now;
            update.resolve.push_back(entry.display_name);
          }
        }
        // Expiry only moves later, so a short TTL in a later announcement never shortens a longer
        // one.
        it->second.expiry = std::max(it->second.expiry, expiry);
      } else {
        // A TTL of 0 is a goodbye: SRV, TXT and the instance go, and Removed is reported only for
        // an instance that was announced.
        erase_srv(cache, key);
        cache.txt.erase(key);
        auto it = cache.instances.find(key);
        if (it != cache.instances.end()) {
          if (it->second.announced) {
            update.changes.push_back(
                {ServiceChange::Removed{strip_service_suffix(it->second.display_name, cache.type_name)}});
          }
          cache.instances.erase(it);
        }
        cache.pending.erase(key);
      }
    } else if (const auto* srv = std::get_if<BrowseRecord::Srv>(&r.data)) {
      if (!is_service_instance(cache.type_name, r.owner)) continue;
      std::string key = normalize_name(r.owner);
      if (r.ttl > 0) {
        set_srv(cache, key, normalize_name(srv->host), srv->port);
      } else {
        erase_srv(cache, key);
      }
      // SRV and TXT records for an instance not yet seen through a PTR are stored anyway; mark
      // affects only known instances.
      mark(cache, key);
    } else if (const auto* txt = std::get_if<BrowseRecord::Txt>(&r.data)) {
      if (!is_service_instance(cache.type_name, r.owner)) continue;
      std::string key = normalize_name(r.owner);
      if (r.ttl > 0) {
        cache.txt[key] = parse_txt_strings(txt->strings);
      } else {
        cache.txt.erase(key);
      }
      mark(cache, key);
    } else if (const auto* addr = std::get_if<BrowseRecord::Address>(&r.data)) {
      std::string host = normalize_name(r.owner);
      // Addresses are keyed by host, not by instance; even a goodbye creates the host's set if it
      // was missing.
      auto& set = cache.addresses[host];
      if (r.ttl > 0) {
        set.insert(addr->address);
      } else {
        set.erase(addr->address);
      }
      mark_host(cache, host);
    }
  }
  dnssd_collect_changes(cache, now, update);
  return update;
}

CacheUpdate dnssd_apply_resolved(ServiceCache& cache, const ResolvedInstance& resolved, Clock::time_point now) {
  std::string key = normalize_name(resolved.instance_name);
  std::string host = normalize_name(resolved.host_name);
  // A port of 0 leaves the stored SRV record as it is.
  if (resolved.port != 0) set_srv(cache, key, host, resolved.port);
  // The last resolve tells the host's addresses as they are now: an address
  // it gave up (a new lease, a withdrawn and re-announced host) goes.
  if (!resolved.addresses.empty()) {
    cache.addresses[host] = AddressSet(resolved.addresses.begin(), resolved.addresses.end());
  } else {
    // With no addresses, the host is only made known with an empty set, which keeps its instances
    // incomplete.
    cache.addresses.try_emplace(host);
  }
  // TXT from a resolve never replaces TXT that came from a browse record.
  cache.txt.try_emplace(key, resolved.txt);
  if (auto it = cache.instances.find(key); it != cache.instances.end()) {
    it->second.resolve_in_flight = false;
    it->second.resolved = true;
  }
  mark(cache, key);
  mark_host(cache, host);
  CacheUpdate update;
  dnssd_collect_changes(cache, now, update);
  return update;
}

void dnssd_collect_changes(ServiceCache& cache, Clock::time_point now, CacheUpdate& update) {
  for (auto p = cache.pending.begin(); p != cache.pending.end();) {
    auto found = cache.instances.find(*p);
    if (found == cache.instances.end()) {
      p = cache.pending.erase(p);
      continue;
    }
    const std::string& key = found->first;
    InstanceEntry& entry = found->second;
    auto srv = cache.srv.find(key);
    std::vector<IpAddress> addresses;
    if (srv != cache.srv.end()) {
      if (auto a = cache.addresses.find(srv->second.first); a != cache.addresses.end()) {
        addresses.assign(a->second.begin(), a->second.end());
      }
    }
    auto txt = cache.txt.find(key);
    // Complete means an SRV record, at least one address for the host it names, and either TXT or
    // at least one answered resolve; a resolve answered without TXT is therefore enough.
    bool complete = srv != cache.srv.end() && !addresses.empty() && (txt != cache.txt.end() || entry.resolved);
    if (!complete) {
      bool due = !entry.last_resolve_request || now - *entry.last_resolve_request >= kResolveRetry;
      if (!entry.resolve_in_flight && due) {
        entry.resolve_in_flight = true;
        entry.last_resolve_request = now;
        update.resolve.push_back(entry.display_name);
      }
      ++p;  // stays pending while incomplete
      continue;
    }
    p = cache.pending.erase(p);
    BrowsedService candidate;
    candidate.name = strip_service_suffix(entry.display_name, cache.type_name);
    candidate.addresses = std::move(addresses);
    if (txt != cache.txt.end()) candidate.txt = txt->second;
    candidate.port = srv->second.second;
    // An unchanged candidate leaves pending but is not announced again.
    if (entry.announced && *entry.announced == candidate) continue;
    entry.announced = candidate;
    update.changes.push_back({ServiceChange::Found{std::move(candidate)}});
  }
}

std::vector<ServiceChange> dnssd_expire_instances(ServiceCache& cache, Clock::time_point now) {
  std::vector<ServiceChange> out;
  for (auto it = cache.instances.begin(); it != cache.instances.end();) {
    // An instance whose expiry equals now is expired.
    if (it->second.expiry > now) {
      ++it;
      continue;
    }
    if (it->second.announced) {
      out.push_back({ServiceChange::Removed{strip_service_suffix(it->second.display_name, cache.type_name)}});
    }
    cache.pending.erase(it->first);
    it = cache.instances.erase(it);
  }
  return out;
}

void dnssd_resolve_failed(ServiceCache& cache, std::string_view instance_name) {
  auto it = cache.instances.find(normalize_name(instance_name));
  if (it != cache.instances.end()) it->second.resolve_in_flight = false;
}

}  // namespace vt::discovery
