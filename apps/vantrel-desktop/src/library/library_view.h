#pragma once
// The library window's state, owned by the App and changed only on the
// window's thread: the saved computers and their secrets, the discovery
// service that feeds the discovered sections, the Tailscale state, the open
// sheet and the library's last error.
//
// The secrets are shared with the Tailscale state, whose fetch threads save a
// linked credential the moment the link completes: every use takes their lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vt/base/locked.h"
#include "vt/base/repaint.h"
#include "vt/discovery/discovery.h"
#include "vt/discovery/tailscale_state.h"
#include "vt/store/directory.h"
#include "vt/store/directory_rows.h"
#include "vt/store/library.h"
#include "vt/store/protector.h"
#include "vt/store/secret_store.h"
#include "vt/store/tailscale.h"

namespace vt::app {

using base::RepaintHook;  // vt/base/repaint.h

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

// The secrets as the window, session control and the Tailscale state share them.
using SharedSecrets = discovery::SharedSecretStore;
// An empty store kept in memory.
SharedSecrets memory_secrets();

// The Tailscale sheet's form, kept while the sheet is open.
struct TailscaleForm {
  enum class Kind : uint8_t { OauthClient = 0, ApiAccessToken = 1 };
  std::string client_id;
  std::string client_secret;
  std::string token;
  Kind kind = Kind::OauthClient;
};

// The open computer editor: an edited copy of the computer and the texts of
// the form that become fields only when the computer is built.
struct ComputerEditor {
  store::Computer computer;
  std::string password;  // as typed, never trimmed
  std::string port_text;
  std::string stream_port_text;
  std::string tailscale_address_text;
  bool is_new = false;
  bool show_advanced = false;  // only ever goes from false to true
};

// What the editor sheet decided in one frame.
struct EditorOutcome {
  struct Pending {};
  struct Close {};
  struct Save {
    std::string password;
    store::Computer computer;
  };
  std::variant<Pending, Close, Save> value;
};

// The sheets over the library window besides the editor and the delete
// confirmation.
struct PairedDevicesSheet {
  std::optional<std::string> error;  // why the last forget failed
};
// The Tailscale link sheet is `LibraryView::tailscale_sheet`.
using Sheet = std::variant<std::monostate, PairedDevicesSheet>;

// The rows of the discovered and tailnet sections as last built, with what
// they were built from; they are built again only when that moved.
struct DiscoveredRows {
  struct Source {
    std::weak_ptr<const discovery::Discovery> discovery;  // held weakly, told apart by owner, not address
    uint64_t generation = 0;
    bool directory_poisoned = false;
    uint64_t library_revision = 0;
    std::weak_ptr<const discovery::TailscaleShared> tailscale;
    std::optional<uint64_t> devices_revision;  // none: no Tailscale state, or its lock poisoned
  };
  std::optional<Source> source;  // none: not built yet
  std::vector<store::DirectoryRow> network;
  std::vector<store::Device> tailnet;
  bool scanning = false;
  uint64_t builds = 0;  // how many times they were built
};

// The library window's state.
struct LibraryView;
// Opens the Tailscale sheet with an empty form, or the Paired Devices sheet;
// either replaces the other.
void open_tailscale_sheet(LibraryView& view);
void open_paired_devices_sheet(LibraryView& view);

struct LibraryView {
  store::Library library;
  SharedSecrets secrets = memory_secrets();
  DiscoveryFeed discovery;
  // None until the App builds it (tests of the window without an App).
  discovery::TailscaleHandle tailscale;
  // The open Tailscale sheet.
  std::optional<TailscaleForm> tailscale_sheet;
  std::string search;
  // The open computer editor (with "--demo-editor" at start).
  std::optional<ComputerEditor> editor;
  // The id of the computer the delete confirmation is open on.
  std::optional<std::string> pending_delete;
  Sheet sheet;
  RepaintHook repaint;
  std::optional<std::string> last_error;
  uint64_t seen_discovery_generation = 0;
  DiscoveredRows discovered_rows;
  bool demo = false;
};

}  // namespace vt::app
