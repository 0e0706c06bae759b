/*
 * Drives the one active session of the App window: it opens host or VNC sessions, pumps their
 * events, and carries out the view's actions. Everything outside the process (decoder probe,
 * starting runners and VNC sessions, wake, clocks, download dir, device name) goes through
 * SessionSeams, so tests can replace it. The session variant holds a monostate, a
 * HostSessionWindow or a VncSessionWindow. Each frame, frame_before_view drains events and may
 * reconnect, and frame_after_view saves what the host session learned, may fall back to VNC, and
 * applies one view action. Opening, reconnecting and falling back all replace the variant, after
 * end_session has released held input and stopped the old session.
 */
#include "session/session_control.h"

#include "session/session_clipboard.h"
#include "vt/discovery/wake.h"

#include <algorithm>

#include "input/key_mapping.h"
#include "session/fixed_identity.h"
#include "session/send_file.h"
#include "session/input_adapters.h"
#include "vt/base/clock.h"
#include "vt/base/overloaded.h"
#include "vt/client/memory_trust_store.h"
#include "vt/platform/downloads.h"
#include "vt/store/targets.h"

namespace vt::app {
namespace {

// The pointer refers into library.computers and is valid only until that vector changes.
store::Computer* find_saved(store::Library& library, std::string_view id) {
  auto it = std::ranges::find(library.computers, id, &store::Computer::id);
  return it == library.computers.end() ? nullptr : &*it;
}

rfb::VncParams vnc_params(const VncConnectRequest& r) {
  return rfb::VncParams{r.endpoints, r.qualities, r.username, r.password};
}

// The computer's saved sync flag follows the menu.
void save_sync_clipboard(store::Library& library, const std::string& id, bool on) {
  auto it = std::ranges::find(library.computers, id, &store::Computer::id);
  // The library is saved only when the flag really changes; a failed save is ignored.
  if (it != library.computers.end() && it->sync_clipboard != on) {
    it->sync_clipboard = on;
    (void)store::save_library(library);
  }
}

// The computer as the library holds it now, when it is saved; else the
// session's own copy. A session's copy is taken when it starts: discovery,
// probes and the editor may have changed the saved one since.
store::Computer current_computer(store::Library& library, store::Computer copy) {
  if (const store::Computer* saved = find_saved(library, copy.id)) return *saved;
  return copy;
}

// The window's copy of its computer; none for a host session opened on a
// typed address.
store::Computer* computer_copy(HostSessionWindow& w) { return w.computer ? &*w.computer : nullptr; }
// A VNC window always holds a computer, so this never returns null.
store::Computer* computer_copy(VncSessionWindow& w) { return &w.computer; }

// The shared menu commands, on either window through its input adapter.
template <class Input, class Window>
bool apply_shared_action(Window& w, const SessionAction& action) {
  // Returns true for the four commands both session kinds share and false otherwise, so the host
  // can handle displays, the front window, privacy and sound itself. Saving the sync flag to the
  // library is left to the caller.
  return std::visit(base::Overloaded{
                        [&](const SessionAction::SyncClipboard& a) {
                          w.sync_clipboard = a.on;
                          if (w.clipboard_sync) w.clipboard_sync->set_enabled(a.on);
                          if (store::Computer* c = computer_copy(w)) c->sync_clipboard = a.on;
                          return true;
                        },
                        [&](const SessionAction::PastePcClipboard&) {
                          // View-only: nothing reaches the remote side, the pasted content neither.
                          // The clipboard is read on its own thread; a later frame sends the content
                          // and the paste keystroke (session/session_clipboard.h).
                          if (may_send(w)) start_clipboard_paste(w.clipboard_sync);
                          return true;
                        },
                        [&](const SessionAction::ShortcutKeys& a) {
                          // The keystroke passes through the adapter, so every key is dropped when
                          // the window may not send.
                          Input out(w);
                          send_combo(out, a.shortcut);
                          return true;
                        },
                        [&](const SessionAction::ShowStatistics& a) {
                          w.show_statistics = a.on;
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    action.value);
}

}  // namespace

bool apply_shared_session_action(HostSessionWindow& window, const SessionAction& action) {
  return apply_shared_action<SelkaInput>(window, action);
}

bool apply_shared_session_action(VncSessionWindow& window, const SessionAction& action) {
  return apply_shared_action<RfbInput>(window, action);
}

// Worked example: 1920.7 gives 1920, 70000 gives 65535, and -3 gives 0.
client::Viewport clamp_viewport(float width, float height) {
  const auto side = [](float v) -> uint16_t {
    if (!(v > 0)) return 0;  // also NaN
    return v >= 65535.0F ? uint16_t{65535} : static_cast<uint16_t>(v);
  };
  return client::Viewport{side(width), side(height)};
}

// --- The real outside world ---

media::DecoderProbe SessionSeams::probe_decoders(const Options& options) {
  return media::probe_decoders(options.decoder, options.four20);
}

std::optional<client::SessionRunner> SessionSeams::start_host(client::RunnerConfig config,
                                                              client::RepaintHook repaint) {
  return client::spawn_session_runner(std::move(config), std::move(repaint));
}

std::optional<rfb::VncSession> SessionSeams::start_vnc(rfb::VncParams params, client::RepaintHook repaint) {
  return rfb::spawn_vnc_session(std::move(params), std::move(repaint));
}

void SessionSeams::wake(const store::Computer& computer) { (void)discovery::start_wake_thread(computer); }

std::filesystem::path SessionSeams::download_dir() { return platform::default_download_dir(); }

int64_t SessionSeams::unix_now() { return base::unix_seconds(); }

std::string SessionSeams::device_name(const Options& options) { return app::device_name(options.name, process_env()); }

// --- Session control ---

SessionControl::SessionControl(SessionContext ctx, std::shared_ptr<SessionSeams> seams)
    : ctx_(std::move(ctx)), seams_(std::move(seams)) {}

void SessionControl::connect_computer(store::Computer computer) {
  std::optional<std::string> ignored;
  // ignored absorbs the error text when the context has no last_error.
  stamp_connected(*ctx_.library, computer, seams_->unix_now(), ctx_.last_error ? *ctx_.last_error : ignored);
  switch (connect_route(computer)) {
    case ConnectRoute::Host: connect_host(std::move(computer), false); break;
    case ConnectRoute::HostWithFallback: connect_host(std::move(computer), true); break;
    case ConnectRoute::Vnc: open_vnc_session(std::move(computer), std::nullopt); break;
  }
}

void SessionControl::connect_host(store::Computer computer, bool allow_fallback) {
  // Without a snapshot source, candidates are built from an empty directory snapshot.
  const auto snapshot = ctx_.snapshot ? ctx_.snapshot() : store::DirectorySnapshot{};
  auto candidates = host_candidates(computer, snapshot);
  auto pinned = store::host_key_bytes(computer);
  std::string name = computer.name;
  start_host_session(std::move(candidates), std::move(name), pinned, std::move(computer), allow_fallback);
}

void SessionControl::connect_address(std::string_view text) {
  // Text that typed_address rejects opens nothing and leaves the current session as it is.
  auto address = typed_address(text);
  if (!address) return;
  std::optional<proto::Key32> pinned;
  if (ctx_.desktop_store) {
    (void)store::store_set_host_key(*ctx_.desktop_store, *address, std::nullopt);
    pinned = store::store_host_key_for(*ctx_.desktop_store, *address);
  }
  // One candidate, the typed text as the name, no saved computer and no fallback, since fallback
  // needs a computer.
  start_host_session({*address}, *address, pinned, std::nullopt, false);
}

void SessionControl::start_host_session(std::vector<std::string> candidates, std::string display_name,
                                        std::optional<proto::Key32> pinned, std::optional<store::Computer> computer,
                                        bool allow_fallback) {
  const Options& options = *ctx_.options;
  // The decoder probe runs once per SessionControl; later sessions reuse its backends and 4:4:4
  // result.
  if (!probe_) probe_ = seams_->probe_decoders(options);
  client::RunnerConfig config;
  config.endpoints = candidates;
  config.host_name = display_name;
  config.backends = probe_->backends;
  config.chroma444 = probe_->four44;
  config.device_name = seams_->device_name(options);
  if (options.files) {
    config.download_dir = *options.files;
  } else {
    config.download_dir = seams_->download_dir();
  }
  if (options.decode_limit) {
    config.decode_limit =
        proto::DecodeLimit{options.decode_limit->width, options.decode_limit->height, options.decode_limit->fps};
  }
  // With a desktop store, identity and trusted keys come from it; without one, each session gets a
  // new FixedIdentity and a new MemoryTrustStore.
  if (ctx_.desktop_store) {
    config.identity = ctx_.desktop_store;
    config.trust_store = ctx_.desktop_store;
  } else {
    config.identity = std::make_shared<FixedIdentity>(fresh_identity_or_exit());
    config.trust_store = std::make_shared<client::MemoryTrustStore>();
  }
  config.audio = sound_setting(*ctx_.library);
  // The audio ring is started on the first session that needs it and then shared with later
  // sessions.
  if (!ctx_.audio_ring && ctx_.start_audio) ctx_.audio_ring = ctx_.start_audio();
  config.audio_ring = ctx_.audio_ring;
  config.viewport = seams_->viewport();
  config.pinned_host_key = pinned;

  HostSessionWindow w;
  // A session opened on a typed address syncs the clipboard and has no saved view-only or swap
  // setting.
  w.sync_clipboard = computer ? computer->sync_clipboard : true;
  w.swap_control_command = computer && computer->swap_control_command;
  w.view_only = options.view_only || (computer && computer->view_only);
  w.sound_on = config.audio;
  w.chroma444 = probe_->four44;
  w.remote_size = config.viewport;
  // The first clipboard poll falls due 300 ms after the session opens.
  w.last_clipboard_poll = seams_->now();
  w.clipboard_sync = session_clipboard(ctx_.clipboard, w.sync_clipboard, ctx_.repaint);
  w.computer = std::move(computer);
  w.address_text = display_name;
  w.allow_fallback = allow_fallback;
  // The runner is started even when the session is marked closed below; closed_text set here is
  // what the view shows.
  w.runner = seams_->start_host(std::move(config), ctx_.repaint);
  if (candidates.empty()) w.closed_text = std::string(tr(ctx_.language, UiText::ErrNotResponding));
  // Unusable decoders either set fallback_requested, which frame_after_view turns into a VNC
  // session when a computer is known, or close the session with a reason.
  if (!probe_->usable) {
    if (allow_fallback) {
      w.fallback_requested = true;
    } else {
      w.closed_text = std::string(common_text(ctx_.language, CommonText::NoHardwareDecoder));
    }
  }
  // The old window is destroyed before the new one is moved in.
  session = std::monostate{};
  session = std::move(w);
}

void SessionControl::open_vnc_session(store::Computer computer, std::optional<std::string> banner) {
  auto password = vnc_password(*ctx_.secrets->lock(), computer, ctx_.options->password, password_target_id);
  // A discovered service is looked up only for a computer with a bonjour_name when a snapshot
  // source exists.
  const auto discovered =
      computer.bonjour_name && ctx_.snapshot ? vnc_discovered(computer, ctx_.snapshot()) : std::nullopt;
  VncSessionWindow w;
  w.request = build_connect_request(computer, discovered, password);
  w.session = seams_->start_vnc(vnc_params(w.request), ctx_.repaint);
  w.sync_clipboard = computer.sync_clipboard;
  w.clipboard_sync = session_clipboard(ctx_.clipboard, w.sync_clipboard, ctx_.repaint);
  w.last_clipboard_poll = seams_->now();
  w.view_only = ctx_.options->view_only || computer.view_only;
  w.swap_control_command = computer.swap_control_command;
  if (banner) w.banner = Banner{std::move(*banner), seams_->now()};
  w.computer = std::move(computer);
  session = std::monostate{};
  session = std::move(w);
}

void SessionControl::restart_vnc_session(std::optional<std::pair<std::string, std::string>> credentials) {
  auto* w = vnc();
  if (w == nullptr) return;
  // Held keys are released through the old session before it is closed; the new session then
  // starts from a reset view state.
  release_pressed_keys(*w);
  if (w->session) w->session->close();
  if (credentials) {
    w->request.username = std::move(credentials->first);
    w->request.password = std::move(credentials->second);
  }
  w->session = seams_->start_vnc(vnc_params(w->request), ctx_.repaint);
  reset_vnc_view_state(*w);
}

void SessionControl::end_session() {
  // session is monostate before teardown begins, so the released input and runner stop act on the
  // detached window.
  ActiveSession old = std::exchange(session, std::monostate{});
  if (auto* h = std::get_if<HostSessionWindow>(&old)) {
    SelkaInput input(*h);
    release_held_input(h->keys, h->pointer, h->swap_control_command, input);
    if (h->runner) client::stop_session_runner(*h->runner);
  } else if (auto* v = std::get_if<VncSessionWindow>(&old)) {
    release_pressed_keys(*v);
    if (v->session) v->session->close();
  }
  seams_->session_ended();
}

void SessionControl::reconnect_session(uint32_t attempt, bool wake) {
  auto* h = host();
  if (h == nullptr) return;
  // The computer and address are copied out because end_session destroys the window.
  auto computer = h->computer;
  const std::string address = h->address_text;
  end_session();
  if (computer) {
    // The saved computer is preferred, so edits made during the session apply to the retry. A wake
    // request goes out before the connection starts.
    store::Computer now = current_computer(*ctx_.library, std::move(*computer));
    if (wake) seams_->wake(now);
    connect_computer(std::move(now));
  } else {
    connect_address(address);
  }
  // There is no host window when the route chose VNC or a typed address was rejected; then no
  // attempt count or banner is set.
  if (auto* n = host()) {
    n->reconnect_attempt = attempt;
    n->wake = wake;
    if (auto text = reconnect_banner(ctx_.language, attempt, wake, n->address_text)) {
      n->banner = Banner{std::move(*text), seams_->now()};
    }
  }
}

// Returns false only when the frame replaced the session by reconnecting.
bool SessionControl::frame_before_view() {
  if (VncSessionWindow* v = vnc()) {
    const CursorLoader load = [this](const rfb::RfbCursor& c) { return seams_->load_cursor(c); };
    if (v->session) {
      while (auto e = v->session->events.try_recv()) apply_vnc_event(*v, std::move(*e), ctx_.language, load);
    }
    // This PC's clipboard to the server.
    if (v->connected && !v->closed_text) poll_vnc_clipboard(*v, seams_->now());
    return true;
  }
  auto* w = host();
  if (w == nullptr) return true;
  const HostEventContext ectx{ctx_.language, ctx_.desktop_store.get(), seams_->now()};
  if (w->runner) {
    while (auto event = w->runner->events().try_recv()) handle_runner_event(*w, std::move(*event), ectx);
  }
  // Host clipboard content gathered from this frame's events is written before a reconnect can
  // discard the window.
  apply_host_clipboard(*w);
  // Reconnects once the due time stored on the window has passed; the attempt count and wake flag
  // carry over to the new window.
  if (w->reconnect_due && seams_->now() >= *w->reconnect_due) {
    reconnect_session(w->reconnect_attempt, w->wake);
    return false;
  }
  return true;
}

void SessionControl::fall_back_to_vnc(store::Computer computer) {
  end_session();
  open_vnc_session(std::move(computer), std::string(tr(ctx_.language, UiText::FellBackToScreenSharing)));
}

void SessionControl::frame_after_view(std::optional<SessionViewAction> action) {
  if (auto* w = host()) {
    // Learnings are saved every frame before any fallback, so the VNC session starts from the
    // updated computer.
    apply_session_learnings(*w, *ctx_.library);
    // A host session without a computer (typed address) cannot fall back; its fallback request
    // stays set.
    if (w->fallback_requested && w->computer) {
      fall_back_to_vnc(current_computer(*ctx_.library, *w->computer));
      // The view action is dropped in the frame that falls back.
      return;
    }
  }
  VncSessionWindow* v = vnc();
  if (!action || (v == nullptr && host() == nullptr)) return;
  std::visit(base::Overloaded{
                 [&](SessionViewAction::Disconnect) { end_session(); },
                 [&](SessionViewAction::Reconnect) {
                   // VNC restarts inside the same window and keeps its credentials; a host session
                   // is rebuilt with attempt 0 and no wake.
                   if (v != nullptr) {
                     restart_vnc_session(std::nullopt);
                   } else {
                     reconnect_session(0, false);
                   }
                 },
                 [&](SessionViewAction::WakeAndReconnect) {
                   if (v != nullptr) {
                     seams_->wake(v->computer);
                     restart_vnc_session(std::nullopt);
                   } else {
                     // A host wake-and-reconnect starts as attempt 1 with the wake flag set.
                     reconnect_session(1, true);
                   }
                 },
                 [&](SessionViewAction::ToggleFullScreen) {},  // the App switches the window itself
                 [&](SessionViewAction::SignIn& s) {
                   if (v != nullptr) sign_in_vnc(*v, s);
                 },
                 [&](SessionAction& a) { handle_session_action(std::move(a)); },
             },
             action->value);
}

// The username goes into the window's copy before the restart. The saved computer is then updated,
// and the password is kept only when remember is set and it is not empty; otherwise none is stored
// for the key. A store error goes to last_error when the context has one.
void SessionControl::sign_in_vnc(VncSessionWindow& w, const SessionViewAction::SignIn& s) {
  w.computer.username = s.username;
  const std::string id = w.computer.id;
  restart_vnc_session(std::pair{s.username, s.password});
  if (store::Computer* saved = find_saved(*ctx_.library, id)) {
    if (saved->username != s.username) {
      saved->username = s.username;
      (void)store::save_library(*ctx_.library);
    }
    const std::optional<std::string_view> secret =
        s.remember && !s.password.empty() ? std::optional<std::string_view>(s.password) : std::nullopt;
    if (auto r = ctx_.secrets->lock()->set_secret(password_key(id), secret); !r && ctx_.last_error) {
      *ctx_.last_error = r.error().message();
    }
  }
}

// Shared commands run first for both kinds; the sync flag reaches the library only for windows
// that have a computer. Only host sessions reach the visit below.
void SessionControl::handle_session_action(SessionAction action) {
  const auto* sync = std::get_if<SessionAction::SyncClipboard>(&action.value);
  const auto shared = [&](auto& window) {
    if (!apply_shared_session_action(window, action)) return false;
    if (const store::Computer* c = computer_copy(window); c != nullptr && sync != nullptr) {
      save_sync_clipboard(*ctx_.library, c->id, sync->on);
    }
    return true;
  };
  if (VncSessionWindow* v = vnc()) {
    (void)shared(*v);  // displays, the front window, privacy and sound are the host's
    return;
  }
  HostSessionWindow* w = host();
  if (w == nullptr || shared(*w)) return;
  client::SessionHandle* h = w->handle();
  const auto send = [&](client::SessionCommand c) {
    if (h != nullptr) (void)h->send(std::move(c));
  };
  std::visit(
      base::Overloaded{
          [&](SessionAction::SelectDisplay a) {
            // For a special display id, a waiting window size becomes remote_size and a Resize
            // with it is sent before the selection. The zoom and pan are reset for every
            // selection.
            if (proto::is_special_display(a.id)) {
              if (w->pending_remote_size) w->remote_size = *std::exchange(w->pending_remote_size, std::nullopt);
              send(client::SessionCommand::Resize{w->remote_size.width, w->remote_size.height});
            }
            send(client::SessionCommand::SelectDisplay{a.id});
            w->view_transform = ViewTransform{};
          },
          [&](SessionAction::FitFrontWindow) { send(client::SessionCommand::FitFrontWindow{}); },
          [&](SessionAction::PrivacyMode a) {
            send(client::SessionCommand::SetPrivacyMode{a.on});
            w->privacy_mode = a.on;
          },
          [&](SessionAction::Sound a) {
            send(client::SessionCommand::SetAudio{a.on});
            w->sound_on = a.on;
            // Turning sound off also empties the audio ring; the setting is saved as "1" or "0",
            // and a failed save is ignored.
            if (!a.on && ctx_.audio_ring && ctx_.audio_ring->ring) media::clear_audio_ring(*ctx_.audio_ring->ring);
            (void)ctx_.library->set_setting(store::kSettingAudio, a.on ? "1" : "0");
          },
          [](auto&) {},  // the shared commands, handled above
      },
      action.value);
}

}  // namespace vt::app
