/*
 * Feeds service announcements into the shared directory and, for each name found, looks up whether
 * it also answers on the tailnet. apply_service_change edits the directory under its lock and then
 * calls changed(); maybe_probe decides whether a name is probed. It either takes one of
 * max_running places and spawns a detached probe thread, or parks the name in the shared queue.
 * Each probe thread drains that queue before giving its place back, so queue->running counts live
 * probe threads and every waiting name has a thread that will pick it up.
 */
#include "vt/discovery/service_sink.h"

#include <algorithm>
#include <system_error>

#include "vt/base/channel.h"
#include "vt/base/thread.h"
#include "vt/discovery/local_addresses.h"
#include "vt/platform/net_interfaces.h"
#include "vt/store/directory_rows.h"

namespace vt::discovery {
namespace {

// The lookup runs on its own detached thread, so a hung resolver costs only answer_wait here; a
// late answer goes to a channel nobody reads. The outer optional is empty on time-out and the
// inner one when no tailnet IPv4 address came back, and either case leaves the directory as it
// was. The address is stored under the announced name, not the folded label.
void tailnet_probe(const std::string& name, const std::shared_ptr<DiscoveryShared>& shared,
                   const TailnetLookup& lookup) {
  std::string label = vt::store::fold_name(name);
  if (label.empty()) return;
  auto [tx, rx] = vt::base::channel<std::optional<std::string>>();
  try {
    vt::base::spawn_detached("vantrel-lookup", [tx = std::move(tx), label, resolve = lookup.resolve]() mutable {
      std::optional<std::string> answer;
      if (auto addrs = resolve(label)) answer = first_tailnet_ipv4_text(*addrs);
      tx.send(std::move(answer));
    });
  } catch (const std::system_error&) {
    return;  // no lookup thread: nothing recorded, a later announcement tries again
  }
  auto answer = rx.recv_timeout(lookup.answer_wait);
  if (!answer || !*answer || (*answer)->empty()) return;
  {
    auto d = shared->directory.lock();
    if (!d.poisoned()) vt::store::set_tailnet_name(*d, name, **answer);
  }
  shared->changed();
}

// Probes `name`, then every name that waits in the queue, then gives its
// place back.
void tailnet_probe_thread(std::string name, std::shared_ptr<DiscoveryShared> shared, TailnetLookup lookup,
                          std::shared_ptr<TailnetProbeQueue> queue) {
  for (;;) {
    tailnet_probe(name, shared, lookup);
    // maybe_probe checks running under this same mutex, so checking for an empty queue and giving
    // the place back together means a name queued while every place is taken is always seen by a
    // running thread.
    std::lock_guard lock(queue->mutex);
    if (queue->waiting.empty()) {
      --queue->running;
      return;
    }
    name = std::move(queue->waiting.front());
    queue->waiting.pop_front();
  }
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
    : shared_(std::move(shared)), lookup_(std::move(lookup)), queue_(std::make_shared<TailnetProbeQueue>()) {
  // Missing hooks get the system defaults, so later code calls both without a null check.
  if (!lookup_.own_tailnet_address) lookup_.own_tailnet_address = [] { return tailscale_ipv4_address(); };
  if (!lookup_.resolve) lookup_.resolve = resolve_with_system;
}

void ServiceSink::apply_service_change(bool is_vnc, const ServiceChange& change, Clock::time_point now) {
  // Once stop is set, announcements no longer touch the directory or start probes.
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
  // A name probed or queued within kTailnetProbeInterval is skipped. Because of the <=, a name at
  // exactly the interval is still skipped.
  if (auto it = probe_times_.find(name); it != probe_times_.end() && now - it->second <= kTailnetProbeInterval) {
    return;
  }
  // With no tailnet address of our own, nothing is probed or timed, so the next announcement asks
  // again.
  if (!lookup_.own_tailnet_address()) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->running >= lookup_.max_running) {
      // Every place is taken: the name waits for the next probe to end.
      auto& waiting = queue_->waiting;
      // Duplicates, and names beyond max_queued, are dropped without a timestamp, so a later
      // announcement can queue them.
      if (std::find(waiting.begin(), waiting.end(), name) != waiting.end()) return;
      if (waiting.size() >= lookup_.max_queued) return;
      waiting.push_back(name);
      probe_times_[name] = now;
      return;
    }
    // The place is taken before the spawn so concurrent callers cannot over-count. It is returned
    // if the spawn throws, and then no time is recorded, letting the next announcement retry.
    ++queue_->running;
  }
  try {
    vt::base::spawn_detached("vantrel-tailnet-probe",
                             [name, shared = shared_, lookup = lookup_, queue = queue_] {
                               tailnet_probe_thread(name, shared, lookup, queue);
                             });
  } catch (const std::system_error&) {
    std::lock_guard lock(queue_->mutex);
    --queue_->running;
    return;
  }
  probe_times_[name] = now;
}

std::size_t ServiceSink::running_lookups() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->running;
}

}  // namespace vt::discovery
