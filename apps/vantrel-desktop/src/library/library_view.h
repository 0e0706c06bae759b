#pragma once
// The library window's state, owned by the App and changed only on the
// window's thread: the saved computers and their secrets, the discovery
// service that feeds the discovered sections, the open sheet and the
// library's last error.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/discovery.h"
#include "vt/store/directory.h"
#include "vt/store/library.h"
#include "vt/store/protector.h"
#include "vt/store/secret_store.h"
#include "vt/store/tailscale.h"

namespace vt::app {

// A shared, thread-safe callable asking the window for a new frame.
using RepaintHook = std::shared_ptr<const std::function<void()>>;

// The discovery service as the window holds it. A default one is thread-less,
// empty and at generation 0 (tests and the frames before the App is built);
// the sample mode's holds the sample directory and starts no thread.
struct DiscoveryFeed {
  DiscoveryFeed();
  explicit DiscoveryFeed(std::shared_ptr<discovery::Discovery> service);
  std::shared_ptr<discovery::Discovery> service;
  // The state its threads write (the tests write it directly).
  discovery::DiscoveryShared& shared() const { return *service->shared(); }
};

// A copy of the directory; a poisoned lock reads as an empty one.
store::DirectorySnapshot discovery_snapshot(const DiscoveryFeed& feed);

// The library window's state.
struct LibraryView {
  store::Library library;
  store::SecretStore secrets{std::make_unique<store::DevProtector>()};
  DiscoveryFeed discovery;
  std::optional<store::Credential> tailscale_credential;
  std::string search;
  // The computer the editor sheet is open on (with "--demo-editor" at start).
  std::optional<store::Computer> editor;
  std::optional<std::string> editor_password;
  std::optional<std::string> pending_delete;
  RepaintHook repaint;
  std::optional<std::string> last_error;
  uint64_t seen_discovery_generation = 0;
  bool demo = false;
};

}  // namespace vt::app
