#include "app/frame_engine.h"

#include <algorithm>

#include "app/audio_state.h"
#include "session/session_clipboard.h"

#include "vt/discovery/local_addresses.h"

#include "vt/platform/key_stream.h"
#include "vt/store/discovery_refresh.h"

namespace vt::app {

bool frame_refresh(LibraryView& view, ProbeBook& probes, const std::shared_ptr<store::DesktopStore>& desktop_store,
                   Clock::time_point now, const ProbeLauncher& launch) {
  std::optional<crypto::KeyPair> identity;
  if (desktop_store) {
    if (auto id = store::store_identity(*desktop_store)) identity = *id;
  }
  const uint64_t generation = view.discovery.service->generation();
  const bool moved = generation != view.seen_discovery_generation;
  if (moved) {
    view.seen_discovery_generation = generation;
    const store::DirectorySnapshot snapshot = discovery_snapshot(view.discovery);
    // Every computer the refresh changed, then one save for all of them.
    auto changed = store::refresh_from_discovery(snapshot, view.library.computers);
    for (auto& c : changed) {
      auto it = std::ranges::find(view.library.computers, c.id, &store::Computer::id);
      if (it != view.library.computers.end()) {
        *it = std::move(c);
      } else {
        view.library.computers.push_back(std::move(c));
      }
    }
    if (!changed.empty()) {
      if (auto r = store::save_library(view.library); !r) view.last_error = r.error().message();
    }
    if (desktop_store && identity) {
      start_host_probes(probes, store::probe_targets(snapshot, view.library.computers), view.library, *identity,
                        desktop_store, view.repaint, now, launch);
    }
  }
  if (identity) identity->secret.fill(0);
  apply_probe_results(probes, view.library);
  return moved;
}

std::vector<std::string> read_local_addresses() {
  std::vector<std::string> out;
  for (const auto& a : discovery::local_addresses()) out.push_back(a.to_string());
  return out;
}

bool AddressWatch::check(Clock::time_point now) {
  if (now < checked_at || now - checked_at < kAddressCheckInterval) return false;
  checked_at = now;
  auto fresh = read();
  const bool changed = fresh != addresses;
  addresses = std::move(fresh);
  return changed;
}

void host_timers(HostSessionWindow& w, AddressWatch& watch, Clock::time_point now,
                 const std::function<void(HostSessionWindow&)>& poll_clipboard) {
  if (watch.check(now) && !w.closed_text) {
    if (auto* h = w.handle()) (void)h->send(client::SessionCommand::NetworkChanged{});
  }
  if (w.stream_info && !w.closed_text && clipboard_poll_due(w.last_clipboard_poll, now) && poll_clipboard) {
    poll_clipboard(w);
  }
}

}  // namespace vt::app

namespace vt::app {

namespace {

// The real sessions, shown in the App's window.
struct WindowSeams final : SessionSeams {
  explicit WindowSeams(GuiHost* host) : host_(host) {}
  void session_ended() override {
    if (host_ != nullptr && host_->fullscreen()) host_->set_fullscreen(false);
    platform::set_key_capture(false, false);
  }
  client::Viewport viewport() override {
    const std::optional<ImVec2> size = host_ != nullptr ? host_->monitor_size() : std::nullopt;
    return size ? clamp_viewport(size->x, size->y) : client::Viewport{};
  }

 private:
  GuiHost* host_;
};

}  // namespace

void install_session_control(App& app, std::shared_ptr<SessionSeams> seams) {
  LibraryView& view = app.library_view;
  SessionContext ctx;
  ctx.library = &view.library;
  ctx.secrets = view.secrets.get();
  ctx.last_error = &view.last_error;
  ctx.snapshot = [&view] { return discovery_snapshot(view.discovery); };
  ctx.desktop_store = app.desktop_store;
  ctx.options = &app.options;
  ctx.language = app.language;
  ctx.repaint = view.repaint;
  ctx.clipboard = app.clipboard;
  ctx.start_audio = [&app] {
    if (!app.audio_output) app.audio_output = media::start_audio_output();
    return app.audio_output->queue();
  };
  app.sessions = std::make_unique<SessionControl>(std::move(ctx), seams ? std::move(seams)
                                                                         : std::make_shared<WindowSeams>(app.gui_context));
}

void run_startup_connection(App& app) {
  auto startup = std::exchange(app.startup, std::nullopt);
  if (!startup || !app.sessions) return;
  if (startup->kind == StartupConnection::Kind::Address) {
    app.sessions->connect_address(startup->address);
    return;
  }
  if (app.options.vnc || app.options.link) app.sessions->password_target_id = startup->computer.id;
  app.sessions->connect_computer(std::move(startup->computer));
}

std::optional<std::variant<std::string, uint32_t>> audio_state(App& app) {
  if (!app.audio_output) return std::nullopt;
  if (auto text = media::audio_output_status(*app.audio_output)) return *text;
  if (!app.audio_output->ring()) return uint32_t{0};
  return static_cast<uint32_t>(media::audio_buffered_ms(*app.audio_output->ring()));
}

bool app_frame_engine(App& app, Clock::time_point now) {
  frame_refresh(app.library_view, app.probes, app.desktop_store, now, app.probe_launcher);
  if (!app.sessions) return true;
  if (app.sessions->host() == nullptr) return true;
  // The session's events first (a due reconnection may replace the session).
  if (!app.sessions->host_frame_before_view()) return false;
  host_timers(*app.sessions->host(), app.addresses, now, send_local_clipboard);
  send_host_paste(*app.sessions->host());
  return true;
}

}  // namespace vt::app
