/*
 * Runs a frame's work apart from drawing. `frame_refresh` compares the discovery generation with
 * the last one seen. On a change it merges the snapshot into the saved computers and queues host
 * probes. It then starts waiting probes and applies their results, saving once for both.
 * `app_frame_engine` runs that refresh, then session control's events, and for a host session its
 * timers and paste.
 */
#include "app/frame_engine.h"

#include <algorithm>

#include "app/audio_state.h"
#include "session/input_adapters.h"
#include "session/session_clipboard.h"

#include "vt/discovery/local_addresses.h"

#include "vt/platform/key_stream.h"
#include "vt/store/discovery_refresh.h"

namespace vt::app {

bool frame_refresh(LibraryView& view, ProbeBook& probes, const std::shared_ptr<store::DesktopStore>& desktop_store,
                   Clock::time_point now, const ProbeLauncher& launch) {
  std::optional<crypto::KeyPair> identity;
  // Without a store or its identity no probes are queued, but waiting probes still start and
  // results are still applied.
  if (desktop_store) {
    if (auto id = store::store_identity(*desktop_store)) identity = *id;
  }
  const uint64_t generation = view.discovery.service->generation();
  const bool moved = generation != view.seen_discovery_generation;
  bool refreshed = false;
  if (moved) {
    view.seen_discovery_generation = generation;
    const store::DirectorySnapshot snapshot = discovery_snapshot(view.discovery);
    auto changed = store::refresh_from_discovery(snapshot, view.library.computers);
    refreshed = !changed.empty();
    // A changed computer replaces the saved one with its id, or is appended when no saved computer
    // has that id.
    for (auto& c : changed) {
      auto it = std::ranges::find(view.library.computers, c.id, &store::Computer::id);
      if (it != view.library.computers.end()) {
        *it = std::move(c);
      } else {
        view.library.computers.push_back(std::move(c));
      }
    }
    if (desktop_store && identity) {
      start_host_probes(probes, store::probe_targets(snapshot, view.library.computers), view.library, *identity,
                        desktop_store, view.repaint, now, launch);
    }
  }
  // The copied secret is wiped here, after the queued jobs have taken their own copies.
  if (identity) identity->secret.fill(0);
  start_waiting_probes(probes, launch);
  const bool probed = apply_probe_results(probes, view.library);
  // Every computer the refresh or the probes changed, then one save for all
  // of them. A failed save stays in `failed_save` for the window to show.
  if (refreshed || probed) {
    // A failed save sets last_error only after a discovery refresh; a change made by probes alone
    // leaves it untouched.
    if (auto r = store::save_library(view.library); !r && refreshed) view.last_error = r.error().message();
  }
  return moved;
}

}  // namespace vt::app

namespace vt::app {

bool app_frame_engine(App& app, Clock::time_point now) {
  frame_refresh(app.library_view, app.probes, app.desktop_store, now, app.probe_launcher);
  if (!app.sessions) return true;
  // The session's events first (a due reconnection may replace the session).
  if (!app.sessions->frame_before_view()) return false;
  // Only a host session gets timers, local clipboard sending and paste here.
  if (app.sessions->host() == nullptr) return true;
  host_timers(*app.sessions->host(), app.addresses, now, send_local_clipboard);
  send_host_paste(*app.sessions->host());
  return true;
}

}  // namespace vt::app
