#pragma once
// What the program knows about the linked Tailscale account: the credential,
// the tailnet's devices, the cached OAuth token, the last errors, whether a
// fetch runs, and this PC's own tailnet address.
//
// Shared between the GUI thread (which reads it while drawing and starts
// fetches) and the unnamed, detached fetch threads (which store their
// results), under one lock. The lock is held only to copy or store values,
// never during a request; the repaint hook is called after it is released.
//
// Unlink is final for the fetches that were running: each fetch remembers the
// state's generation when it starts and stores nothing when an unlink came in
// between, so neither devices nor the credential come back. A refresh also
// stores nothing when the credential changed while it ran.
//
// The credential is kept in the secrets by this state, not by the window: a
// successful link saves it and an unlink removes it through the credential
// saver, inside the state lock so that the two can never be reordered (lock
// order: the state lock, then whatever the saver takes; the saver's owner
// never asks this state for anything while holding its own lock).
//
// A poisoned state lock or a fetch thread that could not start is reported in
// `TailscaleSheetStatus::fault` for the sheet to show; nothing here ends the
// program.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vt/base/locked.h"
#include "vt/base/repaint.h"
#include "vt/discovery/tailscale_client.h"
#include "vt/store/computer.h"
#include "vt/store/ip_address.h"
#include "vt/store/secret_store.h"

namespace vt::discovery {

using vt::store::IpAddress;

using base::RepaintHook;  // vt/base/repaint.h

// The secret that holds the linked credential as compact JSON.
inline constexpr std::string_view kTailscaleSecretKey = "tailscale";

struct LinkOutcome {
  struct Linked {
    bool operator==(const Linked&) const = default;
  };
  struct Failed {
    TailscaleError error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Linked, Failed> value;
  bool operator==(const LinkOutcome&) const = default;
};

// Faults of the state itself (not of the service), for the sheet to show.
enum class TailscaleFault : uint8_t {
  StatePoisoned,      // a thread failed while holding the state lock
  ThreadStartFailed,  // the system refused to start a fetch thread
};

struct TailscaleState {
  std::vector<Device> tailnet_devices;
  std::optional<CachedToken> cached_token;
  std::optional<Credential> credential;
  std::optional<TailscaleError> last_error;   // of the last refresh
  std::optional<LinkOutcome> link_result;     // of the last link since a link or unlink started
  std::size_t fetches_running = 0;            // link and refresh fetches under way
  std::optional<IpAddress> local_address;     // this PC's tailnet address
  uint64_t generation = 0;                    // raised by every unlink
  uint64_t devices_revision = 0;              // raised whenever the devices or the local address change
  std::optional<TailscaleFault> fault;        // the last fetch that could not start

  bool fetching() const { return fetches_running > 0; }
};

// What the Tailscale sheet shows, copied under the lock.
struct TailscaleSheetStatus {
  std::optional<TailscaleError> last_error;
  std::optional<LinkOutcome> link_result;
  std::optional<IpAddress> local_address;
  bool has_credential = false;
  bool fetching = false;
  std::size_t device_count = 0;
  std::optional<TailscaleFault> fault;
};

// Keeps the linked credential (a value) or forgets it (none). Called inside
// the state lock; must not call back into the state.
using CredentialSaver = std::function<void(const std::optional<Credential>&)>;

// What the state works with; the defaults are the real ones.
struct TailscaleEnvironment {
  std::function<FetchResult(const Credential&, std::optional<CachedToken>)> fetch;
  std::function<std::optional<IpAddress>()> tailnet_address;
  // Runs the body on a new detached thread; throws when the thread cannot start.
  std::function<void(std::function<void()>)> start_thread;
  CredentialSaver save_credential;  // may be empty: nothing is saved
};

// The real service at `api`, this PC's interfaces, detached std::threads, no saver.
TailscaleEnvironment default_tailscale_environment(TailscaleApi api = tailscale_api_from_environment());

// The secrets as the App and the Tailscale state share them.
using SharedSecretStore = std::shared_ptr<vt::base::Locked<vt::store::SecretStore>>;
// A saver that writes the credential into the secret "tailscale" (removes it
// for none); a failed write is dropped (the store keeps the change in memory).
CredentialSaver secret_store_saver(SharedSecretStore secrets);
// The credential stored in the secret "tailscale", none when absent or unreadable.
std::optional<Credential> credential_from_secrets(const vt::store::SecretStore& secrets);

struct TailscaleShared {
  explicit TailscaleShared(TailscaleEnvironment environment) : env(std::move(environment)) {}
  const TailscaleEnvironment env;
  vt::base::Locked<TailscaleState> state;
};
using TailscaleHandle = std::shared_ptr<TailscaleShared>;

TailscaleHandle new_tailscale_state(std::optional<Credential> credential,
                                    TailscaleEnvironment env = default_tailscale_environment());
// Starts a link fetch with a new credential (also while another fetch runs).
void tailscale_connect(const TailscaleHandle& state, Credential credential, const RepaintHook& repaint);
// Reads this PC's tailnet address again, then starts a refresh fetch unless one
// runs or nothing is linked.
void tailscale_refresh(const TailscaleHandle& state, const RepaintHook& repaint);
// Forgets the link and its secret; running fetches will store nothing.
void tailscale_disconnect(const TailscaleHandle& state);

// For the window (GUI thread), each a copy taken under the lock. With a
// poisoned lock they give nothing (and the sheet status carries the fault).
std::optional<std::string> tailscale_stored_credential(const TailscaleHandle& state);
std::vector<Device> tailscale_device_rows(const TailscaleHandle& state, std::span<const vt::store::Computer> saved,
                                          const std::set<std::string>& shown_keys);
// The state's `devices_revision`; none when the lock is poisoned.
std::optional<uint64_t> tailscale_devices_revision(const TailscaleHandle& state);
TailscaleSheetStatus tailscale_sheet_status(const TailscaleHandle& state);
bool tailscale_local_address_known(const TailscaleHandle& state);

// The fetch thread bodies; `generation` is the state's generation when the
// fetch was started.
void tailscale_link_fetch_thread(Credential credential, TailscaleHandle state, RepaintHook repaint,
                                 uint64_t generation);
void tailscale_refresh_thread(Credential credential, TailscaleHandle state, RepaintHook repaint, uint64_t generation);

}  // namespace vt::discovery
