/*
 * Builds and owns the discovery state that a scan thread, a DNS-SD browse thread and readers
 * share. create stores the default VNC name and this machine's addresses in a lock-guarded
 * directory. It then starts a browse for two service types, whose sink writes into that same
 * shared state, and starts a subnet scan. The lock can be poisoned, and every reader treats a
 * poisoned directory as empty or not scanning. The destructor sets the shared stop flag and sends
 * Shutdown to the browse thread before dropping its sender.
 */
#include "vt/discovery/discovery.h"

#include <system_error>

#include "vt/base/log.h"
#include "vt/base/thread.h"
#include "vt/discovery/local_addresses.h"

namespace vt::discovery {

std::unique_ptr<Discovery> Discovery::create(RepaintHook repaint, std::string default_vnc_name,
                                             DiscoveryOptions options) {
  std::unique_ptr<Discovery> d(new Discovery());
  d->options_ = std::move(options);
  d->shared_ = std::make_shared<DiscoveryShared>();
  d->shared_->repaint = std::move(repaint);
  {
    auto dir = d->shared_->directory.lock();
    dir->default_vnc_name = std::move(default_vnc_name);
    auto own = interface_addresses();
    dir->own_addresses = own_address_set(own);
  }
  // The sink holds the same shared state as this object, so what the browse finds lands in this
  // directory; the second field of each service pair marks the VNC type.
  ServiceSink sink(d->shared_, d->options_.tailnet);
  auto browser = dnssd_browse({{kSelkaServiceType, false}, {kVncServiceType, true}}, std::move(sink));
  // A browse that cannot start is only logged: the object still works from the saved entries and
  // the subnet scan.
  if (browser) {
    d->dnssd_ = std::move(*browser);
  } else {
    vt::base::log_error("Bonjour non disponibile ({}); restano i computer salvati e la scansione", browser.error());
  }
  d->start_subnet_scan();
  return d;
}

std::unique_ptr<Discovery> Discovery::prepared(Directory directory) {
  std::unique_ptr<Discovery> d(new Discovery());
  d->shared_ = std::make_shared<DiscoveryShared>();
  *d->shared_->directory.lock() = std::move(directory);
  // No browser and no scan thread exist here, and stop is already set, so the directory changes
  // only through what was passed in.
  d->shared_->generation.store(1);
  d->shared_->stop.store(true);
  return d;
}

Discovery::~Discovery() {
  shared_->stop.store(true);
  if (dnssd_) {
    dnssd_->send({DnssdMessage::Shutdown{}});
    dnssd_.reset();
  }
}

void Discovery::start_subnet_scan() {
  // Refresh is sent before the LAN check, so browses restart on the browse thread's next pass even
  // when there is no private IPv4 network to scan.
  if (dnssd_) dnssd_->send({DnssdMessage::Refresh{}});
  auto lan = lan_ipv4_address();
  if (!lan) return;
  {
    auto dir = shared_->directory.lock();
    // The flag is tested and set under one lock, so a call made while a scan runs returns without
    // starting a second one.
    if (dir.poisoned() || dir->scanning) return;
    dir->scanning = true;
    auto own = interface_addresses();
    dir->own_addresses = own_address_set(own);
  }
  shared_->changed();
  // The options are copied, so the port taken from the environment applies to this scan only.
  ScanConfig config = options_.scan;
  if (options_.scan_port_from_env) config.port = scan_port_from_env();
  try {
    // The thread captures its own reference to the shared state, which keeps that state alive if
    // this object is destroyed before the scan ends.
    vt::base::spawn_detached("vantrel-scan", [shared = shared_, lan = *lan, config]() mutable {
      subnet_scan_thread(std::move(shared), lan.first, lan.second, std::move(config));
    });
  } catch (const std::system_error& e) {
    // No scan thread: clear the flag again so that a later Refresh can scan.
    {
      auto dir = shared_->directory.lock();
      if (!dir.poisoned()) dir->scanning = false;
    }
    shared_->changed();
    vt::base::log_error("thread della scansione: {}", e.what());
  }
}

DirectorySnapshot Discovery::snapshot() const {
  auto dir = shared_->directory.lock();
  if (dir.poisoned()) return {};
  return *dir;
}

bool Discovery::scanning() const {
  auto dir = shared_->directory.lock();
  return !dir.poisoned() && dir->scanning;
}

}  // namespace vt::discovery
