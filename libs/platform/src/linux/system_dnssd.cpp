// DNS-SD on Linux: the avahi-daemon through Avahi's client library.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "vt/platform/dnssd.h"

namespace vt::platform {
namespace {

// How soon a lost connection to the daemon is made again.
constexpr unsigned kReconnectDelayMs = 500;
// How long a resolve's first answer waits for the other address lookup, so
// that a host is first reported with both of its addresses (a lookup for an
// address the host lacks only ends after Avahi's time-out of seconds).
constexpr unsigned kSecondLookupWaitMs = 1000;
// A lookup that ends without an answer is made again this many times before
// the resolve gives up on that address family (a host that has just moved
// answers a moment later; one without the family costs a few lookups only).
constexpr int kLookupRetries = 2;
// A lookup given up on while the resolve lives on with the other family's
// answer is made again later: an address that was gone for a while (a lease
// lost and won back, a cable out) shows again once it is back. The first time
// after 15 s, then twice as long each time up to 2 minutes, so that a host
// that never has the family costs a lookup now and then only.
constexpr unsigned kLookupAgainFirstMs = 15000;
constexpr unsigned kLookupAgainMaxMs = 120000;

// "_selka._udp.local" -> ("_selka._udp", "local"): the first two labels are
// the service type, the rest the domain.
std::pair<std::string, std::string> split_type(std::string_view full) {
  std::size_t first = full.find('.');
  std::size_t second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), std::string("local")};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

std::string join_name(const char* name, const char* type, const char* domain) {
  char buf[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buf, sizeof buf, name, type, domain) < 0) return {};
  std::string out(buf);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// An address of a resolve answer; a link-local IPv6 address gets the name of
// the interface it was found on, without which it cannot be reached.
std::optional<IpBytes> address_of(const AvahiAddress* address, AvahiIfIndex interface) {
  if (address == nullptr) return std::nullopt;
  IpBytes ip;
  if (address->proto == AVAHI_PROTO_INET) {
    std::memcpy(ip.bytes.data(), &address->data.ipv4.address, 4);
    return ip;
  }
  if (address->proto != AVAHI_PROTO_INET6) return std::nullopt;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), address->data.ipv6.address, 16);
  bool link_local = ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
  if (link_local && interface > 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(interface), name) != nullptr) ip.zone = name;
  }
  return ip;
}

class AvahiDnssd;
struct Query;

// One of a resolve's two lookups: 0 for the IPv4 address, 1 for IPv6.
struct ResolverRef {
  Query* query = nullptr;
  int family = 0;
};

struct Query {
  AvahiDnssd* owner = nullptr;
  uint64_t id = 0;
  bool browse = true;
  std::string name;  // resolve: the instance label
  std::string type;
  std::string domain;
  AvahiServiceBrowser* browser = nullptr;
  std::array<AvahiServiceResolver*, 2> resolvers{};
  std::array<ResolverRef, 2> refs{};
  std::array<std::optional<DnssdInstance>, 2> found;  // the last answer of each lookup
  std::array<bool, 2> ended{};                        // the lookup failed
  std::array<int, 2> retries{};                       // lookups made again since the last answer
  int newest = 0;                                     // the lookup that answered last
  bool reported = false;                              // an answer went to the listener
  AvahiTimeout* wait = nullptr;                       // the first answer waits for the other lookup
  std::array<AvahiTimeout*, 2> again{};               // a given-up lookup waits to be made again
  std::array<unsigned, 2> again_ms{};                 // its next wait; 0: the first
  std::map<std::string, int> seen;                    // browse: sightings per instance
  std::set<std::string> before_restart;               // browse: listed before the daemon restarted
};

constexpr std::array<AvahiProtocol, 2> kResolveFamilies{AVAHI_PROTO_INET, AVAHI_PROTO_INET6};

class AvahiDnssd final : public SystemDnssd {
 public:
  explicit AvahiDnssd(std::shared_ptr<DnssdListener> listener) : listener_(std::move(listener)) {}

  ~AvahiDnssd() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    for (auto& [id, q] : queries_) detach(*q);
    queries_.clear();
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // The first connection must find the daemon; later ones (after a restart)
  // wait for it to come back.
  std::expected<void, std::string> connect() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return std::unexpected(std::string("avahi: no poll object"));
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &client_callback, this, &error);
    if (client_ == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
    if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected(std::string("avahi: event thread not started"));
    return {};
  }

  std::expected<void, int> start_browse(uint64_t query, std::string_view type) override {
    auto [t, domain] = split_type(type);
    Lock lock(poll_);
    auto q = std::make_unique<Query>();
    q->owner = this;
    q->id = query;
    q->type = t;
    q->domain = domain;
    if (running_) {
      if (int error = attach(*q); error != 0) return std::unexpected(error);
    }
    replace(query, std::move(q));
    return {};
  }

  std::expected<void, int> start_resolve(uint64_t query, std::string_view instance) override {
    std::string full(instance);
    char name[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_split(full.c_str(), name, sizeof name, type, sizeof type, domain, sizeof domain) < 0) {
      return std::unexpected(AVAHI_ERR_INVALID_SERVICE_NAME);
    }
    Lock lock(poll_);
    auto q = std::make_unique<Query>();
    q->owner = this;
    q->id = query;
    q->browse = false;
    q->name = name;
    q->type = type;
    q->domain = domain;
    if (running_) {
      if (int error = attach(*q); error != 0) return std::unexpected(error);
    }
    replace(query, std::move(q));
    return {};
  }

  void cancel_browse(uint64_t query) override { cancel(query); }
  void cancel_resolve(uint64_t query) override { cancel(query); }

 private:
  struct Lock {
    explicit Lock(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
    ~Lock() { avahi_threaded_poll_unlock(poll); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    AvahiThreadedPoll* poll;
  };

  // Poll lock held. Makes the daemon's objects of a query; 0 or the error.
  int attach(Query& q) {
    if (q.browse) {
      q.browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, q.type.c_str(),
                                            q.domain.c_str(), AvahiLookupFlags(0), &browse_callback, &q);
      return q.browser == nullptr ? avahi_client_errno(client_) : 0;
    }
    int error = 0;
    // An answer from before a daemon restart stands until the lookup made
    // again answers or fails, so a restart does not take addresses away.
    for (int k = 0; k < 2; ++k) {
      if (int e = start_lookup(q, k); e != 0) error = e;
    }
    if (q.ended[0] && q.ended[1]) return error != 0 ? error : AVAHI_ERR_FAILURE;
    return 0;
  }

  // Poll lock held. One address lookup of a resolve; 0 or the error.
  int start_lookup(Query& q, int k) {
    q.refs[k] = ResolverRef{&q, k};
    // Each lookup asks over its own protocol: Avahi finds no IPv4 address
    // for a lookup made over IPv6 or over either protocol.
    q.resolvers[k] = avahi_service_resolver_new(client_, AVAHI_IF_UNSPEC, kResolveFamilies[k], q.name.c_str(),
                                                q.type.c_str(), q.domain.c_str(), kResolveFamilies[k],
                                                AvahiLookupFlags(0), &resolve_callback, &q.refs[k]);
    q.ended[k] = q.resolvers[k] == nullptr;
    return q.resolvers[k] == nullptr ? avahi_client_errno(client_) : 0;
  }

  void detach(Query& q) {
    if (q.wait != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(q.wait);
    q.wait = nullptr;
    for (auto*& t : q.again) {
      if (t != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(t);
      t = nullptr;
    }
    if (q.browser != nullptr) avahi_service_browser_free(q.browser);
    q.browser = nullptr;
    for (auto*& r : q.resolvers) {
      if (r != nullptr) avahi_service_resolver_free(r);
      r = nullptr;
    }
  }

  // Poll lock held.
  void replace(uint64_t id, std::unique_ptr<Query> q) {
    auto it = queries_.find(id);
    if (it != queries_.end()) detach(*it->second);
    queries_[id] = std::move(q);
  }

  void cancel(uint64_t id) {
    Lock lock(poll_);
    finish(id);
  }

  // Poll lock held: the query ends.
  void finish(uint64_t id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    detach(*it->second);
    queries_.erase(it);
  }

  // Event thread: the daemon went away. Every query loses its objects and is
  // made again once the daemon is back; with `report`, every browse reports
  // the error once.
  void lost(int error, bool report) {
    running_ = false;
    reattach_ = true;
    for (auto& [id, q] : queries_) {
      detach(*q);
      if (q->browse) {
        for (const auto& [name, count] : q->seen) q->before_restart.insert(name);
        q->seen.clear();
        if (report) listener_->on_browse(id, error, {});
      }
    }
  }

  // Event thread: connected (again). Queries made while the daemon was away
  // get their objects now.
  void resumed() {
    running_ = true;
    if (!reattach_) return;
    reattach_ = false;
    std::vector<uint64_t> failed;
    for (auto& [id, q] : queries_) {
      if (attach(*q) != 0 && !q->browse) failed.push_back(id);
    }
    for (uint64_t id : failed) {
      finish(id);
      listener_->on_resolve(id, AVAHI_ERR_FAILURE, std::nullopt);
    }
  }

  static void client_callback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiDnssd*>(userdata);
    // During avahi_client_new the callback runs before the pointer is returned.
    self->client_ = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->resumed();
        return;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        return;
      case AVAHI_CLIENT_CONNECTING:
        if (self->running_) self->lost(AVAHI_ERR_DISCONNECTED, false);
        return;
      case AVAHI_CLIENT_FAILURE: {
        // The daemon went away (it restarts, or stops): make the client again
        // from the event loop, which waits for the daemon to come back.
        self->lost(avahi_client_errno(c), true);
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
        timeval when{};
        avahi_elapse_time(&when, kReconnectDelayMs, 0);
        api->timeout_new(api, &when, &reconnect, self);
        return;
      }
    }
  }

  // Event thread, poll lock held.
  static void reconnect(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiDnssd*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
    api->timeout_free(timeout);
    if (self->client_ != nullptr) avahi_client_free(self->client_);
    self->client_ = nullptr;
    int error = 0;
    AvahiClient* c = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &client_callback, self, &error);
    self->client_ = c;
    if (c == nullptr) {
      timeval when{};
      avahi_elapse_time(&when, kReconnectDelayMs, 0);
      api->timeout_new(api, &when, &reconnect, self);
    }
  }

  static void browse_callback(AvahiServiceBrowser* b, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                              const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                              void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
      case AVAHI_BROWSER_REMOVE: {
        std::string owner = join_name(nullptr, type, domain);
        std::string target = join_name(name, type, domain);
        if (target.empty()) return;
        // Avahi reports an instance once per interface and protocol: it is
        // new with its first sighting and gone with its last.
        int& seen = q->seen[target];
        if (event == AVAHI_BROWSER_NEW) {
          if (++seen > 1) return;
          q->before_restart.erase(target);
        } else {
          if (seen == 0 || --seen > 0) return;
          q->seen.erase(target);
        }
        uint32_t ttl = event == AVAHI_BROWSER_NEW ? kDnssdAnnouncedTtl : 0;
        q->owner->listener_->on_browse(q->id, 0, {DnssdRecord{std::move(owner), ttl, DnssdRecord::Ptr{std::move(target)}}});
        return;
      }
      case AVAHI_BROWSER_FAILURE:
        q->owner->listener_->on_browse(q->id, avahi_client_errno(avahi_service_browser_get_client(b)), {});
        return;
      case AVAHI_BROWSER_ALL_FOR_NOW: {
        // After a daemon restart: what was listed before and is not listed
        // now has gone.
        if (q->before_restart.empty()) return;
        std::vector<DnssdRecord> gone;
        for (const auto& target : q->before_restart) {
          gone.push_back(DnssdRecord{join_name(nullptr, q->type.c_str(), q->domain.c_str()), 0, DnssdRecord::Ptr{target}});
        }
        q->before_restart.clear();
        q->owner->listener_->on_browse(q->id, 0, std::move(gone));
        return;
      }
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
  }

  // Every address the two lookups know, with the newest answer's port, TXT
  // strings and host name.
  static DnssdInstance merged(const Query& q, int newest) {
    DnssdInstance out = *q.found[newest];
    out.addresses.clear();
    for (const auto& f : q.found) {
      if (f) out.addresses.insert(out.addresses.end(), f->addresses.begin(), f->addresses.end());
    }
    return out;
  }

  // Event thread: the resolve's current answer goes to the listener.
  void report(Query& q) {
    if (q.wait != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(q.wait);
    q.wait = nullptr;
    q.reported = true;
    listener_->on_resolve(q.id, 0, merged(q, q.newest));
  }

  // Event thread, poll lock held: lookup `k` of a resolve that lives on is
  // made again after `kLookupAgainMs`, with its retries anew.
  void look_again_later(Query& q, int k) {
    if (q.again[k] != nullptr) return;
    q.again_ms[k] = q.again_ms[k] == 0 ? kLookupAgainFirstMs : std::min(2 * q.again_ms[k], kLookupAgainMaxMs);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval when{};
    avahi_elapse_time(&when, q.again_ms[k], 0);
    q.again[k] = api->timeout_new(api, &when, &look_again, &q.refs[k]);
  }

  static void look_again(AvahiTimeout* timeout, void* userdata) {
    auto* ref = static_cast<ResolverRef*>(userdata);
    Query* q = ref->query;
    const int k = ref->family;
    avahi_threaded_poll_get(q->owner->poll_)->timeout_free(timeout);
    q->again[k] = nullptr;
    q->retries[k] = 0;
    // Made again meanwhile, or the daemon is away (its return makes every lookup again).
    if (q->resolvers[k] != nullptr || !q->owner->running_) return;
    if (q->owner->start_lookup(*q, k) != 0) q->owner->look_again_later(*q, k);
  }

  // Event thread, poll lock held: the other lookup did not answer in time.
  static void wait_over(AvahiTimeout* timeout, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    avahi_threaded_poll_get(q->owner->poll_)->timeout_free(timeout);
    q->wait = nullptr;
    q->owner->report(*q);
  }

  static void resolve_callback(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                               const char* name, const char* type, const char* domain, const char* host_name,
                               const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags, void* userdata) {
    auto* ref = static_cast<ResolverRef*>(userdata);
    Query* q = ref->query;
    int k = ref->family;
    AvahiDnssd* self = q->owner;
    if (event != AVAHI_RESOLVER_FOUND) {
      uint64_t id = q->id;
      int error = avahi_client_errno(self->client_);
      avahi_service_resolver_free(q->resolvers[k]);
      q->resolvers[k] = nullptr;
      q->ended[k] = true;
      bool had = q->found[k].has_value();
      q->found[k].reset();
      int other = 1 - k;
      // No answer (yet), or the address it had went away (the host moved):
      // look again, a few times.
      if (q->retries[k] < kLookupRetries && self->start_lookup(*q, k) == 0) {
        ++q->retries[k];
        if (q->found[other] && (had || !q->reported)) {
          q->newest = other;
          self->report(*q);
        }
        return;
      }
      if (q->ended[other] && !q->found[other]) {
        self->finish(id);  // frees q
        self->listener_->on_resolve(id, error != 0 ? error : AVAHI_ERR_FAILURE, std::nullopt);
        return;
      }
      self->look_again_later(*q, k);
      if (q->found[other] && (had || !q->reported)) {
        q->newest = other;
        self->report(*q);
      }
      return;
    }
    DnssdInstance inst;
    inst.instance = join_name(name, type, domain);
    inst.host_name = host_name != nullptr ? host_name : "";
    inst.port = port;
    if (auto ip = address_of(address, interface)) inst.addresses.push_back(std::move(*ip));
    for (AvahiStringList* s = txt; s != nullptr; s = avahi_string_list_get_next(s)) {
      inst.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                            avahi_string_list_get_size(s));
    }
    q->found[k] = std::move(inst);
    q->retries[k] = 0;
    q->again_ms[k] = 0;
    q->newest = k;
    int other = 1 - k;
    if (q->reported || q->found[other] || q->ended[other]) {
      self->report(*q);
    } else if (q->wait == nullptr) {
      const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
      timeval when{};
      avahi_elapse_time(&when, kSecondLookupWaitMs, 0);
      q->wait = api->timeout_new(api, &when, &wait_over, q);
      if (q->wait == nullptr) self->report(*q);
    }
  }

  std::shared_ptr<DnssdListener> listener_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;   // poll lock: the client is connected to a running daemon
  bool reattach_ = false;  // poll lock: queries wait for their objects
  std::map<uint64_t, std::unique_ptr<Query>> queries_;  // poll lock
};

}  // namespace

std::expected<std::unique_ptr<SystemDnssd>, std::string> SystemDnssd::open(std::shared_ptr<DnssdListener> listener) {
  auto d = std::make_unique<AvahiDnssd>(std::move(listener));
  if (auto r = d->connect(); !r) return std::unexpected(r.error());
  return d;
}

}  // namespace vt::platform
