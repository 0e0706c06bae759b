/*
 * Builds the view's defaults, an in-memory secret store and a feed over an empty directory, and
 * switches between the Tailscale and Paired Devices sheets, each one closing the other.
 */
#include "library/library_view.h"

namespace vt::app {

SharedSecrets memory_secrets() {
  return std::make_shared<base::Locked<store::SecretStore>>(store::SecretStore(std::make_unique<store::DevProtector>()));
}

// The library view's discovery feed.
DiscoveryFeed::DiscoveryFeed() : service(discovery::Discovery::prepared(store::Directory{})) {
  // Sets the generation to 0 so a default feed reads as generation 0.
  service->shared()->generation.store(0);
}

DiscoveryFeed::DiscoveryFeed(std::shared_ptr<discovery::Discovery> s) : service(std::move(s)) {}

store::DirectorySnapshot discovery_snapshot(const DiscoveryFeed& feed) { return feed.service->snapshot(); }

void open_tailscale_sheet(LibraryView& view) {
  view.sheet = std::monostate{};
  view.tailscale_sheet = TailscaleForm{};
}

void open_paired_devices_sheet(LibraryView& view) {
  view.tailscale_sheet.reset();
  view.sheet = PairedDevicesSheet{};
}

}  // namespace vt::app
