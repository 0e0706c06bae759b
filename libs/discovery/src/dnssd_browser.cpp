/*
 * Runs DNS-SD browsing on a detached thread that reads one message channel. dnssd_browse opens the
 * system service, starts one browse per service type and hands a Browser to that thread. The
 * system listener turns each callback into a message on the same channel, but only after finding
 * the query id in a shared registry under its mutex, so answers for unregistered queries are
 * dropped. The thread feeds records and resolve answers into each type's ServiceCache, passes the
 * resulting changes to the sink, starts resolves and expires instances. It restarts every browse
 * once kBrowseRestart has passed or on Refresh. On Shutdown it cancels every browse and resolve.
 */
#include "vt/discovery/dnssd_browser.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "vt/base/log.h"
#include "vt/base/overloaded.h"
#include "vt/base/thread.h"
#include "vt/discovery/local_addresses.h"
#include "vt/platform/dnssd.h"

namespace vt::discovery {
namespace {

// A process-wide atomic counter gives every query of every registry its own id, starting at 1.
std::atomic<uint64_t> g_next_query{1};

// A query's context holds the sender for its answers, the instance name when the query is a
// resolve, and the index of its service type in Browser::services.
struct QueryContext {
  DnssdSender sender;
  std::optional<std::string> instance;  // none for a browse
  std::size_t service = 0;
};

// Query id -> what its answers belong to. Cancelling unregisters first, so a
// late answer for a cancelled query finds nothing and posts nothing.
struct QueryRegistry {
  std::mutex mutex;
  std::map<uint64_t, QueryContext> queries;

  uint64_t add(DnssdSender sender, std::optional<std::string> instance, std::size_t service) {
    // The id is drawn before the lock, so only the map insert is serialized.
    uint64_t id = g_next_query.fetch_add(1);
    std::lock_guard lock(mutex);
    queries.emplace(id, QueryContext{std::move(sender), std::move(instance), service});
    return id;
  }
  // Hands the context back so the caller can still post with it after unregistering; a second
  // remove of the same id returns nullopt.
  std::optional<QueryContext> remove(uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = queries.find(id);
    if (it == queries.end()) return std::nullopt;
    QueryContext c = std::move(it->second);
    queries.erase(it);
    return c;
  }
};

// Converts a platform answer into a ResolvedInstance; the TXT strings become a map with lowercased
// keys.
ResolvedInstance to_resolved(vt::platform::DnssdInstance in) {
  ResolvedInstance r;
  r.instance_name = std::move(in.instance);
  r.host_name = std::move(in.host_name);
  for (const auto& a : in.addresses) r.addresses.push_back(to_ip_address(a));
  r.txt = parse_txt_strings(in.txt);
  r.port = in.port;
  return r;
}

// The record starts as an empty Ptr, and the visitor replaces its data with the kind it actually
// carries.
BrowseRecord to_browse_record(vt::platform::DnssdRecord r) {
  using In = vt::platform::DnssdRecord;
  BrowseRecord out{std::move(r.owner), r.ttl, BrowseRecord::Ptr{}};
  std::visit(vt::base::Overloaded{
                 [&](In::Ptr& p) { out.data = BrowseRecord::Ptr{std::move(p.target)}; },
                 [&](In::Srv& s) { out.data = BrowseRecord::Srv{std::move(s.host), s.port}; },
                 [&](In::Txt& t) { out.data = BrowseRecord::Txt{std::move(t.strings)}; },
                 [&](In::Address& a) { out.data = BrowseRecord::Address{to_ip_address(a.address)}; },
             },
             r.data);
  return out;
}

class Listener final : public vt::platform::DnssdListener {
 public:
  explicit Listener(std::shared_ptr<QueryRegistry> registry) : registry_(std::move(registry)) {}

  // Records are converted before the registry lock is taken, and the post happens while the lock
  // is held, so a concurrent remove either comes first and suppresses the post or waits for it.
  // Contexts that carry an instance are resolves and are ignored here. A status is posted as an
  // error only when the batch brought no records.
  void on_browse(uint64_t query, int status, std::vector<vt::platform::DnssdRecord> records) override {
    std::vector<BrowseRecord> converted;
    for (auto& r : records) converted.push_back(to_browse_record(std::move(r)));
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->queries.find(query);
    if (it == registry_->queries.end() || it->second.instance) return;
    const QueryContext& c = it->second;
    if (!converted.empty()) {
      c.sender.send({DnssdMessage::Records{std::move(converted), c.service}});
    } else if (status != 0) {
      c.sender.send({DnssdMessage::Error{c.service, status}});
    }
  }

  // A resolve keeps answering while its instance is listed (each answer
  // replaces the last); its context goes only with its end or its cancel.
  void on_resolve(uint64_t query, int status, std::optional<vt::platform::DnssdInstance> instance) override {
    // A failed or empty answer ends the resolve: its context is removed so later answers find
    // nothing, and ResolveFailed is posted only when a resolve context was still registered.
    if (status != 0 || !instance) {
      auto c = registry_->remove(query);
      if (!c || !c->instance) return;
      c->sender.send({DnssdMessage::ResolveFailed{*c->instance, c->service, query}});
      return;
    }
    ResolvedInstance r = to_resolved(std::move(*instance));
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->queries.find(query);
    if (it == registry_->queries.end() || !it->second.instance) return;
    const QueryContext& c = it->second;
    // An answer with no instance name takes the name the resolve was started for, so the cache
    // finds the right key.
    if (r.instance_name.empty()) r.instance_name = *c.instance;
    c.sender.send({DnssdMessage::Resolved{std::move(r), c.service, query}});
  }

 private:
  std::shared_ptr<QueryRegistry> registry_;
};

// After dnssd_browse spawns the thread, only run touches these members; services, browse_slots and
// error_reported are indexed by the service number carried in messages.
struct Browser {
  DnssdSender sender;
  std::vector<std::pair<bool, ServiceCache>> services;  // VNC flag, cache
  std::unique_ptr<vt::platform::SystemDnssd> system;
  std::shared_ptr<QueryRegistry> registry;
  struct LiveResolve {
    std::size_t service = 0;
    std::string key;  // the instance's normalized name
  };
  std::map<uint64_t, LiveResolve> pending_resolves;  // query id -> what it resolves
  ServiceSink sink;
  // Each service's current browse query, which stays empty after a failed restart until the next
  // one.
  std::vector<std::optional<uint64_t>> browse_slots;
  // Each service's first browse error is logged once for the life of the browser.
  std::vector<bool> error_reported;

  // The query is registered before the system starts it, so an immediate callback finds its
  // context; a failed start unregisters it again.
  std::expected<uint64_t, int> start_browse(std::size_t s) {
    uint64_t id = registry->add(sender, std::nullopt, s);
    auto r = system->start_browse(id, services[s].second.type_name);
    if (!r) {
      registry->remove(id);
      return std::unexpected(r.error());
    }
    return id;
  }

  // The query is unregistered before the system cancel, so answers racing the cancel find nothing
  // in the listener.
  void cancel_browse(std::size_t s) {
    if (!browse_slots[s]) return;
    registry->remove(*browse_slots[s]);
    system->cancel_browse(*browse_slots[s]);
    browse_slots[s].reset();
  }

  void cancel_resolve(uint64_t id) {
    registry->remove(id);
    system->cancel_resolve(id);
  }

  // Resolves of instances that have left their cache end.
  void end_orphan_resolves() {
    // A resolve is cancelled once its instance is gone from its service's cache, for example after
    // expiry or a goodbye record.
    std::erase_if(pending_resolves, [&](const auto& entry) {
      if (services[entry.second.service].second.instances.contains(entry.second.key)) return false;
      cancel_resolve(entry.first);
      return true;
    });
  }

  // Sends each change to the sink, then handles each instance the cache asks to resolve. When a
  // resolve already runs for the same service and normalized name, only the cache's in-flight flag
  // is cleared, so the cache can ask again after kResolveRetry. Otherwise a new resolve is
  // started, and a failed start also clears the flag.
  void hand_over(std::size_t s, CacheUpdate update) {
    for (const auto& change : update.changes) sink.apply_service_change(services[s].first, change, Clock::now());
    for (const auto& name : update.resolve) {
      std::string key = normalize_name(name);
      // A resolve still running for the instance reports every change of its
      // answer by itself.
      bool running = std::any_of(pending_resolves.begin(), pending_resolves.end(), [&](const auto& entry) {
        return entry.second.service == s && entry.second.key == key;
      });
      if (running) {
        dnssd_resolve_failed(services[s].second, name);  // nothing in flight: the running one answers
        continue;
      }
      uint64_t id = registry->add(sender, name, s);
      if (system->start_resolve(id, name)) {
        pending_resolves[id] = LiveResolve{s, std::move(key)};
      } else {
        registry->remove(id);
        dnssd_resolve_failed(services[s].second, name);
      }
    }
  }

  void run(vt::base::Receiver<DnssdMessage> inbox) {
    auto last_start = Clock::now();
    for (;;) {
      // The one-second timeout lets expiry, orphan cleanup and the restart check run even when no
      // message arrives.
      auto msg = inbox.recv_timeout(std::chrono::seconds(1));
      auto now = Clock::now();
      if (!msg && msg.error() == vt::base::RecvError::Disconnected) break;
      if (msg) {
        auto& m = msg->message;
        if (auto* rec = std::get_if<DnssdMessage::Records>(&m)) {
          hand_over(rec->service, dnssd_apply_records(services[rec->service].second, rec->records, now));
        } else if (auto* err = std::get_if<DnssdMessage::Error>(&m)) {
          if (!error_reported[err->service]) {
            error_reported[err->service] = true;
            vt::base::log_error("ricerca Bonjour di Windows ({}): errore {}", services[err->service].second.type_name,
                                err->status);
          }
        } else if (auto* res = std::get_if<DnssdMessage::Resolved>(&m)) {
          if (pending_resolves.contains(res->query)) {  // else cancelled since it was posted
            hand_over(res->service, dnssd_apply_resolved(services[res->service].second, res->instance, now));
          }
        } else if (auto* failed = std::get_if<DnssdMessage::ResolveFailed>(&m)) {
          // The listener has already unregistered this query; dropping it here lets a later
          // request start a fresh resolve for the instance.
          pending_resolves.erase(failed->query);
          dnssd_resolve_failed(services[failed->service].second, failed->name);
        } else if (std::holds_alternative<DnssdMessage::Refresh>(m)) {
          // Backdating last_start by kBrowseRestart makes the restart check below true on this
          // same pass.
          last_start = now - kBrowseRestart;
        } else {
          break;  // Shutdown
        }
      }
      for (auto& [is_vnc, cache] : services) {
        for (const auto& change : dnssd_expire_instances(cache, now)) sink.apply_service_change(is_vnc, change, now);
      }
      end_orphan_resolves();
      // Each browse is cancelled and started again; a failed start leaves its slot empty until the
      // next restart.
      if (now - last_start >= kBrowseRestart) {
        for (std::size_t s = 0; s < services.size(); ++s) {
          cancel_browse(s);
          if (auto id = start_browse(s)) browse_slots[s] = *id;
        }
        last_start = now;
      }
    }
    // Every query is cancelled before the system service is released.
    for (std::size_t s = 0; s < services.size(); ++s) cancel_browse(s);
    for (const auto& [id, live] : pending_resolves) cancel_resolve(id);
    pending_resolves.clear();
    system.reset();
  }
};

}  // namespace

// If any browse fails to start, the ones already started are cancelled and the whole call fails.
// The returned sender feeds the same channel as the listener, so the caller can post Refresh and
// Shutdown.
std::expected<DnssdSender, std::string> dnssd_browse(std::vector<DnssdService> services, ServiceSink sink) {
  auto registry = std::make_shared<QueryRegistry>();
  auto system = vt::platform::SystemDnssd::open(std::make_shared<Listener>(registry));
  if (!system) return std::unexpected(system.error());
  auto [tx, rx] = vt::base::channel<DnssdMessage>();
  // Aggregate initialization in member order; the Browser keeps its own copy of the sender for the
  // registry contexts it creates.
  auto browser = std::make_unique<Browser>(Browser{tx, {}, std::move(*system), registry, {}, std::move(sink), {}, {}});
  browser->browse_slots.resize(services.size());
  browser->error_reported.resize(services.size());
  for (const auto& s : services) browser->services.emplace_back(s.is_vnc, new_service_cache(s.type));
  for (std::size_t s = 0; s < services.size(); ++s) {
    auto id = browser->start_browse(s);
    if (!id) {
      for (std::size_t k = 0; k < s; ++k) browser->cancel_browse(k);
      return std::unexpected(fmt::format("DnsServiceBrowse({}) risponde {} invece di DNS_REQUEST_PENDING",
                                         services[s].type, id.error()));
    }
    browser->browse_slots[s] = *id;
  }
  try {
    // The Browser and the receiver are moved into shared_ptrs captured by the lambda, and from
    // here on the thread owns the browser.
    vt::base::spawn_detached("vantrel-dnssd", [b = std::shared_ptr<Browser>(std::move(browser)),
                                               rx = std::make_shared<vt::base::Receiver<DnssdMessage>>(
                                                   std::move(rx))]() mutable { b->run(std::move(*rx)); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return tx;
}

}  // namespace vt::discovery
