/*
 * Records discovered services in the shared directory under its lock, then signals
 * shared->changed() after each update. For a newly found name, maybe_probe may start a detached
 * thread that resolves the name through the tailnet lookup and saves the first tailnet IPv4 text
 * as that entry's tailnet name. A shared atomic counter caps how many lookups run at once.
 * LookupSlot releases its place in that counter when the last thread holding it finishes.
 * probe_times_ stops the same name from being probed again within kTailnetProbeInterval.
 */
#include "discovery/service_sink.h"

#include <system_error>
#include <thread>

#include "discovery/local_addresses.h"
#include "vt/base/channel.h"
#include "vt/platform/net_interfaces.h"
#include "vt/store/directory_rows.h"

namespace vt::discovery {
namespace {

// Holds one of the running-lookup places until both the probe and its lookup
// thread are done with it.
struct LookupSlot {
  explicit LookupSlot(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
  // Freeing the place in the destructor means whichever holder lets go last, the waiting probe or
  // the resolving thread, returns the place to the counter.
  ~LookupSlot() { count->fetch_sub(1); }
  LookupSlot(const LookupSlot&) = delete;
  LookupSlot& operator=(const LookupSlot&) = delete;
  std::shared_ptr<std::atomic<std::size_t>> count;
};

void tailnet_probe_thread(std::string name, std::shared_ptr<DiscoveryShared> shared, TailnetLookup lookup,
                          std::shared_ptr<LookupSlot> slot) {
  std::string label = vt::store::fold_name(name);
  if (label.empty()) return;
  auto [tx, rx] = vt::base::channel<std::optional<std::string>>();
  try {
    // The resolving thread keeps its own copy of slot, so the place stays taken while a slow
    // resolve is still running, even after the probe has stopped waiting.
    std::thread([tx = std::move(tx), label, resolve = lookup.resolve, slot]() mutable {
      std::optional<std::string> answer;
      if (auto addrs = resolve(label)) answer = first_tailnet_ipv4_text(*addrs);
      tx.send(std::move(answer));
    }).detach();
  } catch (const std::system_error&) {
    return;  // no lookup thread: nothing recorded, a later announcement tries again
  }
  // From here on only the resolving thread holds the place.
  slot.reset();
  auto answer = rx.recv_timeout(lookup.answer_wait);
  // Nothing is recorded in three cases: the wait timed out, the resolver gave no tailnet IPv4, or
  // the answer text is empty.
  if (!answer || !*answer || (*answer)->empty()) return;
  {
    auto d = shared->directory.lock();
    // A poisoned directory skips the write, but changed() is still signalled below.
    if (!d.poisoned()) vt::store::set_tailnet_name(*d, name, **answer);
  }
  shared->changed();
}

}  // namespace

std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& name) {
  auto r = vt::platform::resolve_host_addresses(name);
  if (!r) return std::nullopt;
  std::vector<IpAddress> out;
  for (const auto& ip : *r) out.push_back(to_ip_address(ip));
  return out;
}

ServiceSink::ServiceSink(std::shared_ptr<DiscoveryShared> shared, TailnetLookup lookup)
    : shared_(std::move(shared)), lookup_(std::move(lookup)), running_(std::make_shared<std::atomic<std::size_t>>(0)) {
  if (!lookup_.own_tailnet_address) lookup_.own_tailnet_address = [] { return tailscale_ipv4_address(); };
  if (!lookup_.resolve) lookup_.resolve = resolve_with_system;
}

void ServiceSink::apply_service_change(bool is_vnc, const ServiceChange& change, Clock::time_point now) {
  // Once stop is set, later announcements change nothing.
  if (shared_->stop.load()) return;
  if (const auto* removed = std::get_if<ServiceChange::Removed>(&change.change)) {
    {
      auto d = shared_->directory.lock();
      if (!d.poisoned()) vt::store::directory_remove(*d, is_vnc, removed->name);
    }
    shared_->changed();
    return;
  }
  const auto& service = std::get<ServiceChange::Found>(change.change).service;
  std::string name = service.name;
  {
    auto d = shared_->directory.lock();
    if (!d.poisoned()) vt::store::directory_insert(*d, is_vnc, service);
  }
  shared_->changed();
  maybe_probe(name, now);
}

void ServiceSink::maybe_probe(const std::string& name, Clock::time_point now) {
  // A name probed at most kTailnetProbeInterval ago is skipped. Only a successful start writes a
  // new time into probe_times_.
  if (auto it = probe_times_.find(name); it != probe_times_.end() && now - it->second <= kTailnetProbeInterval) {
    return;
  }
  // Without a tailnet address of its own, this machine has nothing to probe.
  if (!lookup_.own_tailnet_address()) return;
  // Take a place among the running lookups, or leave this name for its next announcement.
  std::size_t running = running_->load();
  do {
    if (running >= lookup_.max_running) return;
  } while (!running_->compare_exchange_weak(running, running + 1));
  // The slot is created only after the increment has succeeded, so its destructor always balances
  // exactly one increment.
  auto slot = std::make_shared<LookupSlot>(running_);
  try {
    std::thread(tailnet_probe_thread, name, shared_, lookup_, std::move(slot)).detach();
  } catch (const std::system_error&) {
    return;  // the slot is released with the failed thread's arguments
  }
  // The time is recorded only after the thread has started, so a failed start lets the next
  // announcement try again.
  probe_times_[name] = now;
}

}  // namespace vt::discovery
