/*
 * Keeps the Tailscale link's state behind one lock and runs its fetches on background threads.
 * tailscale_connect and tailscale_refresh count a fetch, capture the current generation and start
 * a thread. That thread fetches outside the lock, then under it uncounts the fetch, stores the
 * outcome only if the generation still matches, and finally calls the repaint hook.
 * tailscale_disconnect raises the generation, so results of fetches started before it are dropped.
 * Readers lock briefly and return copies, and a poisoned lock gives them an empty or default
 * answer.
 */
#include "vt/discovery/tailscale_state.h"

#include "vt/discovery/local_addresses.h"

#include <cstdio>
#include <exception>
#include <string_view>

#include "vt/base/thread.h"


namespace vt::discovery {

namespace {

void call(const RepaintHook& repaint) {
  // A repaint happens only when both the hook and the function it holds are set.
  if (repaint && *repaint) (*repaint)();
}

// A fetch that failed by an exception (out of memory) ends like one that got
// no answer.
FetchResult run_fetch(const TailscaleHandle& state, const Credential& credential, std::optional<CachedToken> token) {
  try {
    return state->env.fetch(credential, std::move(token));
  } catch (const std::exception& e) {
    return std::unexpected(TailscaleError{TailscaleError::Unreachable{e.what()}});
  }
}

// Starts `body` on a fetch thread; on failure the fetch that was counted is
// taken back and the fault recorded for the sheet.
void start_fetch(const TailscaleHandle& state, std::function<void()> body, const RepaintHook& repaint) {
  try {
    state->env.start_thread(std::move(body));
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vantrel: Tailscale: cannot start a fetch thread (%s)\n", e.what());
  }
  {
    auto s = state->state.lock();
    if (!s.poisoned()) {
      // The > 0 guard keeps the count from going below zero.
      if (s->fetches_running > 0) --s->fetches_running;
      s->fault = TailscaleFault::ThreadStartFailed;
    }
  }
  call(repaint);
}


}  // namespace

TailscaleEnvironment default_tailscale_environment(TailscaleApi api) {
  TailscaleEnvironment env;
  // The api is copied into the closure, so each fetch uses the host and limits given here.
  // save_credential is left empty.
  env.fetch = [api = std::move(api)](const Credential& credential, std::optional<CachedToken> token) {
    return tailscale_fetch_devices(api, credential, std::move(token));
  };
  env.tailnet_address = tailscale_ipv4_address;
  env.start_thread = [](std::function<void()> body) { vt::base::spawn_detached("vantrel-tailnet", std::move(body)); };
  return env;
}

CredentialSaver secret_store_saver(SharedSecretStore secrets) {
  return [secrets = std::move(secrets)](const std::optional<Credential>& credential) {
    // With no store, saving does nothing. A credential that serialises to empty text is not
    // written, set_secret's results are ignored, and nullopt removes the stored secret.
    if (!secrets) return;
    auto store = secrets->lock();
    if (credential) {
      std::string json = vt::store::credential_to_json(*credential);
      if (!json.empty()) (void)store->set_secret(kTailscaleSecretKey, json);
    } else {
      (void)store->set_secret(kTailscaleSecretKey, std::nullopt);
    }
  };
}

std::optional<Credential> credential_from_secrets(const vt::store::SecretStore& secrets) {
  auto text = secrets.get(kTailscaleSecretKey);
  // Missing or unparseable text gives no credential.
  if (!text) return std::nullopt;
  auto credential = vt::store::credential_from_json(*text);
  if (!credential) return std::nullopt;
  return std::move(*credential);
}

TailscaleHandle new_tailscale_state(std::optional<Credential> credential, TailscaleEnvironment env) {
  auto shared = std::make_shared<TailscaleShared>(std::move(env));
  auto s = shared->state.lock();
  s->credential = std::move(credential);
  // The local tailnet address is read once here; tailscale_refresh reads it again on each call.
  if (shared->env.tailnet_address) s->local_address = shared->env.tailnet_address();
  return shared;
}

void tailscale_connect(const TailscaleHandle& state, Credential credential, const RepaintHook& repaint) {
  uint64_t generation = 0;
  {
    auto s = state->state.lock();
    generation = s->generation;
    if (!s.poisoned()) {
      // Counting before the thread starts makes the running fetch visible to readers at once.
      // Clearing link_result and fault hides the previous attempt's outcome while this one runs.
      ++s->fetches_running;
      s->link_result.reset();
      s->fault.reset();
    }
  }
  start_fetch(
      state,
      [credential = std::move(credential), state, repaint, generation]() mutable {
        tailscale_link_fetch_thread(std::move(credential), state, repaint, generation);
      },
      repaint);
}

void tailscale_refresh(const TailscaleHandle& state, const RepaintHook& repaint) {
  Credential credential;
  uint64_t generation = 0;
  {
    auto s = state->state.lock();
    if (s.poisoned()) return;
    auto address = state->env.tailnet_address ? state->env.tailnet_address() : std::nullopt;
    // A changed local address raises devices_revision, because device rows are filtered by it.
    if (address != s->local_address) {
      s->local_address = std::move(address);
      ++s->devices_revision;
    }
    // Nothing is started while fetching() reports a fetch, or when no credential is stored.
    if (s->fetching() || !s->credential) return;
    credential = *s->credential;
    generation = s->generation;
    ++s->fetches_running;
    s->fault.reset();
  }
  start_fetch(
      state,
      [credential = std::move(credential), state, repaint, generation]() mutable {
        tailscale_refresh_thread(std::move(credential), state, repaint, generation);
      },
      repaint);
}

void tailscale_disconnect(const TailscaleHandle& state) {
  auto s = state->state.lock();
  if (!s.poisoned()) {
    s->credential.reset();
    s->tailnet_devices.clear();
    ++s->devices_revision;
    s->cached_token.reset();
    s->last_error.reset();
    s->link_result.reset();
    // Example: a link started at generation 3 finishes after this raises it to 4. The thread still
    // uncounts its fetch but stores nothing.
    ++s->generation;
  }
  // The user asked to forget the credential: it leaves the secrets even when
  // the state itself cannot be changed.
  if (state->env.save_credential) state->env.save_credential(std::nullopt);
}

// Starts with no cached token because the credential is new. The credential is stored and saved
// only on success. A failure becomes link_result and leaves any previous credential and devices in
// place.
void tailscale_link_fetch_thread(Credential credential, TailscaleHandle state, RepaintHook repaint,
                                 uint64_t generation) {
  try {
    FetchResult result = run_fetch(state, credential, std::nullopt);
    {
      auto s = state->state.lock();
      if (!s.poisoned()) {
        if (s->fetches_running > 0) --s->fetches_running;
        if (s->generation == generation) {
          if (result) {
            s->credential = credential;
            s->tailnet_devices = std::move(result->devices);
            ++s->devices_revision;
            s->cached_token = std::move(result->token);
            s->last_error.reset();
            s->link_result = LinkOutcome{LinkOutcome::Linked{}};
            // The credential is saved while the state lock is held.
            if (state->env.save_credential) state->env.save_credential(credential);
          } else {
            s->link_result = LinkOutcome{LinkOutcome::Failed{std::move(result.error())}};
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vantrel: Tailscale: link failed (%s)\n", e.what());
  }
  call(repaint);
}

void tailscale_refresh_thread(Credential credential, TailscaleHandle state, RepaintHook repaint, uint64_t generation) {
  try {
    std::optional<CachedToken> token;
    {
      // The token is copied under the lock, and the network fetch below runs without holding it.
      auto s = state->state.lock();
      if (!s.poisoned()) token = s->cached_token;
    }
    FetchResult result = run_fetch(state, credential, std::move(token));
    {
      auto s = state->state.lock();
      if (!s.poisoned()) {
        if (s->fetches_running > 0) --s->fetches_running;
        // Stored only for the link it was started for.
        if (s->generation == generation && s->credential == credential) {
          if (result) {
            s->tailnet_devices = std::move(result->devices);
            ++s->devices_revision;
            s->cached_token = std::move(result->token);
            s->last_error.reset();
          } else {
            // A failed refresh keeps the devices already held and only records the error.
            s->last_error = std::move(result.error());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vantrel: Tailscale: refresh failed (%s)\n", e.what());
  }
  call(repaint);
}

std::optional<std::string> tailscale_stored_credential(const TailscaleHandle& state) {
  auto s = state->state.lock();
  if (s.poisoned() || !s->credential) return std::nullopt;
  // The credential comes back as the JSON it is stored as.
  return vt::store::credential_to_json(*s->credential);
}

std::vector<Device> tailscale_device_rows(const TailscaleHandle& state, std::span<const vt::store::Computer> saved,
                                          const std::set<std::string>& shown_keys) {
  auto s = state->state.lock();
  if (s.poisoned()) return {};
  // Returns only devices not among the saved computers or shown keys, filtered with our own
  // tailnet address.
  return vt::store::unsaved_tailscale_devices(s->tailnet_devices, saved, shown_keys, s->local_address);
}

std::optional<uint64_t> tailscale_devices_revision(const TailscaleHandle& state) {
  auto s = state->state.lock();
  if (s.poisoned()) return std::nullopt;
  // The result is empty only when the state is poisoned. Callers can compare revisions to know
  // when to reload device rows.
  return s->devices_revision;
}

TailscaleSheetStatus tailscale_sheet_status(const TailscaleHandle& state) {
  auto s = state->state.lock();
  TailscaleSheetStatus status;
  if (s.poisoned()) {
    // A poisoned state reports only the fault; every other field keeps its default.
    status.fault = TailscaleFault::StatePoisoned;
    return status;
  }
  status.last_error = s->last_error;
  status.link_result = s->link_result;
  status.local_address = s->local_address;
  status.has_credential = s->credential.has_value();
  status.fetching = s->fetching();
  status.device_count = s->tailnet_devices.size();
  status.fault = s->fault;
  return status;
}

bool tailscale_local_address_known(const TailscaleHandle& state) {
  auto s = state->state.lock();
  return !s.poisoned() && s->local_address.has_value();
}

}  // namespace vt::discovery
