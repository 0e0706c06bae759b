/*
 * Runs DNS-SD browse and resolve queries through the Avahi client library and reports their
 * results to a DnssdListener. SystemDnssd::open builds an AvahiDnssd and connects it, which starts
 * a threaded poll whose event thread runs the Avahi callbacks. Each lookup is a Query stored in
 * queries_ under the caller's id, and its address is the callback's userdata. Caller threads take
 * the poll lock before touching queries_, while callbacks on the event thread already hold it. A
 * resolve removes itself when it answers; a browse stays until it is cancelled or the object is
 * destroyed.
 */
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <cstring>
#include <map>
#include <string>

#include "vt/platform/dnssd.h"

namespace vt::platform {
namespace {

// "_selka._udp.local" -> ("_selka._udp", "local"): the first two labels are
// the service type, the rest the domain.
std::pair<std::string, std::string> split_type(std::string_view full) {
  // The type ends at the second dot: "_a._tcp.example.com" gives ("_a._tcp", "example.com"), while
  // a name with fewer than two dots, such as "_a._tcp", is taken whole with "local" as the domain.
  std::size_t first = full.find('.');
  std::size_t second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), std::string("local")};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

// Builds the full service name; a null name gives just type and domain, which becomes the browse
// pointer's owner. Trailing dots are stripped, and a join that fails yields an empty string.
std::string join_name(const char* name, const char* type, const char* domain) {
  char buf[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buf, sizeof buf, name, type, domain) < 0) return {};
  std::string out(buf);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

class AvahiDnssd;

// One running lookup, with either browser or resolver set. owner and id let the static callbacks
// reach the listener and the caller's query id.
struct Query {
  AvahiDnssd* owner = nullptr;
  uint64_t id = 0;
  AvahiServiceBrowser* browser = nullptr;
  AvahiServiceResolver* resolver = nullptr;
  std::map<std::string, int> seen;  // browse: sightings per instance
};

class AvahiDnssd final : public SystemDnssd {
 public:
  explicit AvahiDnssd(std::shared_ptr<DnssdListener> listener) : listener_(std::move(listener)) {}

  // The poll is stopped first so no callback runs while queries are freed; browsers and resolvers
  // go before the client they were made from, and the client before the poll it runs on.
  ~AvahiDnssd() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    for (auto& [id, q] : queries_) free_query(*q);
    queries_.clear();
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // On failure, whatever was already made stays in the members and is freed by the destructor.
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
    // Holding the poll lock keeps the event thread from running browse_callback for q before
    // replace has stored it. Avahi does not allow this lock to be taken on the event thread, so
    // this is not to be called from a listener callback.
    Lock lock(poll_);
    auto q = std::make_unique<Query>(Query{this, query, nullptr, nullptr});
    q->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(), domain.c_str(),
                                           AvahiLookupFlags(0), &browse_callback, q.get());
    // On failure q is destroyed on return, and any query already under this id is left running.
    if (q->browser == nullptr) return std::unexpected(avahi_client_errno(client_));
    replace(query, std::move(q));
    return {};
  }

  std::expected<void, int> start_resolve(uint64_t query, std::string_view instance) override {
    std::string full(instance);
    char name[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
    // Splits "instance._type._proto.domain" into its three parts; a name that does not split is
    // refused before the lock is taken.
    if (avahi_service_name_split(full.c_str(), name, sizeof name, type, sizeof type, domain, sizeof domain) < 0) {
      return std::unexpected(AVAHI_ERR_INVALID_SERVICE_NAME);
    }
    Lock lock(poll_);
    auto q = std::make_unique<Query>(Query{this, query, nullptr, nullptr});
    q->resolver = avahi_service_resolver_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name, type, domain,
                                             AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &resolve_callback, q.get());
    if (q->resolver == nullptr) return std::unexpected(avahi_client_errno(client_));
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

  static void free_query(Query& q) {
    if (q.browser != nullptr) avahi_service_browser_free(q.browser);
    if (q.resolver != nullptr) avahi_service_resolver_free(q.resolver);
    q.browser = nullptr;
    q.resolver = nullptr;
  }

  // Poll lock held.
  void replace(uint64_t id, std::unique_ptr<Query> q) {
    // Reusing an id frees the earlier lookup first, so its callbacks stop before the assignment
    // destroys its Query.
    auto it = queries_.find(id);
    if (it != queries_.end()) free_query(*it->second);
    queries_[id] = std::move(q);
  }

  // Called from caller threads, so it takes the lock; an unknown or already finished id is
  // ignored.
  void cancel(uint64_t id) {
    Lock lock(poll_);
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    free_query(*it->second);
    queries_.erase(it);
  }

  // Event thread, poll lock held: the query ended by itself.
  void finish(uint64_t id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    free_query(*it->second);
    queries_.erase(it);
  }

  static void client_callback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiDnssd*>(userdata);
    // avahi_client_new can report a state before it returns, while client_ is still null; such a
    // failure reaches the caller through connect's error instead. Every state except failure is
    // ignored.
    if (state != AVAHI_CLIENT_FAILURE || self->client_ == nullptr) return;
    // The daemon went away: every running browse reports the failure once.
    int error = avahi_client_errno(c);
    for (auto& [id, q] : self->queries_) {
      if (q->browser != nullptr) self->listener_->on_browse(id, error, {});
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
        // Example: NEW on IPv4 then IPv6 counts 1 (reported) then 2 (silent); the first REMOVE
        // counts back to 1 (silent), and the second reaches 0, erases the entry and is reported.
        if (event == AVAHI_BROWSER_NEW) {
          if (++seen > 1) return;
        } else {
          if (seen == 0 || --seen > 0) return;
          q->seen.erase(target);
        }
        // A removal is passed on as the same pointer with a zero TTL.
        uint32_t ttl = event == AVAHI_BROWSER_NEW ? kDnssdAnnouncedTtl : 0;
        q->owner->listener_->on_browse(q->id, 0, {DnssdPointer{std::move(owner), std::move(target), ttl}});
        return;
      }
      case AVAHI_BROWSER_FAILURE:
        // After a failure the browser stays in queries_ until it is cancelled.
        q->owner->listener_->on_browse(q->id, avahi_client_errno(avahi_service_browser_get_client(b)), {});
        return;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
      // Both end markers of the initial results are ignored; listeners only get changes.
      case AVAHI_BROWSER_ALL_FOR_NOW:
        return;
    }
  }

  static void resolve_callback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                               const char* name, const char* type, const char* domain, const char* host_name,
                               const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    AvahiDnssd* self = q->owner;
    // Copied out of q because finish destroys the Query, and the listener is told after that.
    uint64_t id = q->id;
    if (event != AVAHI_RESOLVER_FOUND) {
      int error = avahi_client_errno(avahi_service_resolver_get_client(r));
      self->finish(id);  // frees q
      // An error code of 0 is replaced by AVAHI_ERR_FAILURE, so a failed resolve always reports a
      // nonzero code.
      self->listener_->on_resolve(id, error != 0 ? error : AVAHI_ERR_FAILURE, std::nullopt);
      return;
    }
    DnssdInstance inst;
    inst.instance = join_name(name, type, domain);
    inst.host_name = host_name != nullptr ? host_name : "";
    inst.port = port;
    // At most one address is reported; a protocol other than IPv4 or IPv6 adds none.
    if (address != nullptr) {
      IpBytes ip;
      if (address->proto == AVAHI_PROTO_INET) {
        std::memcpy(ip.bytes.data(), &address->data.ipv4.address, 4);
        inst.addresses.push_back(ip);
      } else if (address->proto == AVAHI_PROTO_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), address->data.ipv6.address, 16);
        inst.addresses.push_back(ip);
      }
    }
    // Each TXT entry is copied by its byte size, so it need not end in a NUL.
    for (AvahiStringList* s = txt; s != nullptr; s = avahi_string_list_get_next(s)) {
      inst.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                            avahi_string_list_get_size(s));
    }
    // A resolve is one-shot: its first answer ends the query.
    self->finish(id);
    self->listener_->on_resolve(id, 0, std::move(inst));
  }

  std::shared_ptr<DnssdListener> listener_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  // A Query's address is its callbacks' userdata; unique_ptr keeps that address fixed while the
  // map changes.
  std::map<uint64_t, std::unique_ptr<Query>> queries_;  // poll lock
};

}  // namespace

std::expected<std::unique_ptr<SystemDnssd>, std::string> SystemDnssd::open(std::shared_ptr<DnssdListener> listener) {
  auto d = std::make_unique<AvahiDnssd>(std::move(listener));
  if (auto r = d->connect(); !r) return std::unexpected(r.error());
  return d;
}

}  // namespace vt::platform
