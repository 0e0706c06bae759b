#include "app/app.h"

#include <fmt/format.h>

#include <cstdio>

#include <imgui.h>

#include "app/app_icon.h"
#include "app/audio_state.h"
#include "app/frame_engine.h"
#include "app/sample_library.h"
#include "library/library_window.h"
#include "library/sheets.h"
#include "render/cursor_texture.h"
#include "render/gl_paint.h"
#include "session/session_clipboard.h"
#include "shell/window_size.h"
#include "text/language.h"
#include "views/host_input.h"
#include "views/host_view.h"
#include "views/vnc_view.h"
#include "vt/base/clock.h"
#include "vt/base/utf8.h"
#include "vt/platform/key_stream.h"
#include "vt/rfb/config.h"
#include "vt/store/launch_url.h"
#include "vt/store/protector.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

store::SecretStore memory_store() { return store::SecretStore(std::make_unique<store::DevProtector>()); }

RepaintHook quiet_hook() { return std::make_shared<const std::function<void()>>([] {}); }

// The real sessions, shown in the App's window.
struct WindowSeams final : SessionSeams {
  explicit WindowSeams(WindowShell* shell) : shell_(shell) {}
  std::optional<CachedCursor> load_cursor(const rfb::RfbCursor& c) override {
    if (shell_ == nullptr) return std::nullopt;
    return cursor_texture(c.pixels.data(), c.width, c.height, float(c.hotspot_x), float(c.hotspot_y));
  }
  void session_ended() override {
    if (shell_ != nullptr && shell_->fullscreen()) shell_->set_fullscreen(false);
    platform::set_key_capture(false, false);
  }
  client::Viewport viewport() override {
    const std::optional<ImVec2> size = shell_ != nullptr ? shell_->monitor_size() : std::nullopt;
    return size ? clamp_viewport(size->x, size->y) : client::Viewport{};
  }

 private:
  WindowShell* shell_;
};

constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void toggle_full_screen(App& app, bool is_full_screen) {
  if (app.shell != nullptr) app.shell->set_fullscreen(!is_full_screen);
}

// The open session's window: its view, then the view's action.
void session_branch(App& app, const SessionViewContext& vctx) {
  std::optional<SessionViewAction> action;
  if (HostSessionWindow* w = app.sessions->host()) {
    action = host_session_view(vctx, *w, audio_state(app));
  } else if (VncSessionWindow* v = app.sessions->vnc()) {
    action = vnc_session_view(vctx, *v);
  }
  if (action && std::holds_alternative<SessionViewAction::ToggleFullScreen>(action->value)) {
    toggle_full_screen(app, vctx.is_full_screen);
  }
  app.sessions->frame_after_view(std::move(action));
}

void library_branch(App& app) {
  platform::set_key_capture(false, false);
  std::optional<store::Computer> pending_connect;
  library_panel_ui(pending_connect, app.library_view, app.language);
  library_sheets(app.library_view, app.language, app.desktop_store);
  if (pending_connect && app.sessions) app.sessions->connect_computer(std::move(*pending_connect));
}

}  // namespace

std::optional<StartupConnection> startup_connection(const Options& options, const store::Library& library) {
  if (options.connect) return StartupConnection{StartupConnection::Kind::Address, *options.connect, {}};
  if (options.vnc) {
    const rfb::HostPort target = rfb::parse_host_port(*options.vnc);
    store::Computer c = store::new_computer(*options.vnc, target.host);
    c.port = target.port;
    c.connection_mode = store::ConnectionMode::ScreenSharing;
    c.username = options.user.value_or("");
    return StartupConnection{StartupConnection::Kind::Computer, {}, std::move(c)};
  }
  if (!options.link) {
    const auto it = library.settings.find(std::string(store::kSettingReconnectLast));
    if (it != library.settings.end() && it->second == "1") {
      if (const store::Computer* recent = library.most_recent_computer()) {
        return StartupConnection{StartupConnection::Kind::Computer, {}, *recent};
      }
    }
    return std::nullopt;
  }
  if (auto url = store::parse_launch_url(*options.link)) {
    if (auto c = store::resolve_launch_target(*url, library.computers)) {
      return StartupConnection{StartupConnection::Kind::Computer, {}, std::move(*c)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> unknown_link_computer(const Options& options, const store::Library& library,
                                                 Language language) {
  // "--connect" and "--vnc" win over a link, which is then never looked at.
  if (options.connect || options.vnc || !options.link) return std::nullopt;
  auto url = store::parse_launch_url(*options.link);
  if (!url || url->kind != store::LaunchUrl::Kind::Connect || store::resolve_launch_target(*url, library.computers))
    return std::nullopt;
  // An id as long as a page would fill the window: its start says enough.
  constexpr std::size_t kShownIdBytes = 80;
  std::string id(base::cut_at_char_boundary(url->id, kShownIdBytes));
  if (id.size() < url->id.size()) id += "\u2026";
  return tr_fill(language, UiText::LinkIdNotSaved, {id});
}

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
                                                                         : std::make_shared<WindowSeams>(app.shell));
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

std::expected<std::unique_ptr<App>, StartError> create_app(WindowShell& shell, Options options, Language language) {
  // Theme and text styles (the window is dark whatever the system prefers).
  ui::apply_theme(shell.scale());
  // The GPU renderer: the window shell's GL 3.3 context.
  if (shell.window() == nullptr) return std::unexpected(StartError{.kind = StartError::Kind::RendererUnavailable});
  auto app = std::make_unique<App>();
  // The video and VNC screen renderers of the session windows.
  app->video_renderer = install_video_renderer(target_is_srgb());
  app->vnc_renderer = install_vnc_renderer(target_is_srgb(), shell.repaint_hook());
  app->language = language;
  app->shell = &shell;
  LibraryView& view = app->library_view;

  // Data folder.
  std::filesystem::path data_dir;
  if (options.store) {
    data_dir = *options.store;
  } else if (auto dir = store::app_data_dir()) {
    data_dir = *dir;
  }
  // The repaint hook handed to discovery, Tailscale and the library window.
  const RepaintHook repaint_hook = shell.repaint_hook();

  std::optional<store::SecretStore> secrets;
  if (options.demo) {
    view.library = sample_library(language, base::unix_seconds());
    // Generation 1: the first frame merges the sample directory; no thread starts.
    view.discovery = DiscoveryFeed(discovery::Discovery::prepared(sample_directory(language)));
    secrets.emplace(memory_store());
    view.repaint = quiet_hook();
    view.demo = true;
  } else {
    if (options.ephemeral) {
      view.library = store::Library{};
    } else if (auto lib = store::open_library(data_dir)) {
      view.library = std::move(*lib);
      if (view.library.set_aside)
        std::fprintf(stderr, "Vantrel: the library file couldn't be read; it was kept as %s and the library starts empty\n",
                     view.library.set_aside->string().c_str());
    } else {
      // Empty, but never taken for saved: every change fails to save, visibly.
      view.library = store::unopened_library(data_dir, lib.error());
      view.last_error = store::io_error_text(view.library.file_path, lib.error());
    }
    if (options.ephemeral) {
      secrets.emplace(memory_store());
    } else if (auto opened = store::open_secret_store(data_dir, std::make_unique<store::DpapiProtector>())) {
      secrets.emplace(std::move(*opened));
    } else {
      secrets.emplace(store::unopened_secret_store(data_dir, std::make_unique<store::DpapiProtector>(), opened.error()));
      if (!view.last_error) view.last_error = store::io_error_text(secrets->file_path(), opened.error());
    }
    // DNS-SD browsing and the first subnet scan start here; their changes
    // reach the window through the generation and the repaint hook.
    view.discovery =
        DiscoveryFeed(discovery::Discovery::create(repaint_hook, std::string(tr(language, UiText::VncComputer))));
    view.repaint = repaint_hook;
    if (!options.ephemeral) {
      if (auto ds = store::load_desktop_store(data_dir, std::make_unique<store::DpapiProtector>())) {
        app->desktop_store = std::move(*ds);
      } else {
        view.last_error = fmt::format("{}: {}", base::utf8_from_path(data_dir), ds.error().message());
      }
    }
  }
  view.secrets = std::make_shared<base::Locked<store::SecretStore>>(std::move(*secrets));

  // The Tailscale state, linked with the stored credential (none in the
  // sample mode); a link saves its credential into the secrets at once.
  {
    discovery::TailscaleEnvironment env = discovery::default_tailscale_environment();
    std::optional<store::Credential> credential;
    if (!options.demo) {
      credential = discovery::credential_from_secrets(*view.secrets->lock());
      env.save_credential = discovery::secret_store_saver(view.secrets);
    }
    view.tailscale = discovery::new_tailscale_state(std::move(credential), std::move(env));
    if (!options.demo) discovery::tailscale_refresh(view.tailscale, view.repaint);
  }

  // "--demo-editor": the editor on the first computer.
  if (options.demo_editor && !view.library.computers.empty()) {
    const store::Computer& first = view.library.computers.front();
    view.editor = new_computer_editor(first, get_saved_password(*view.secrets->lock(), first.id).value_or(""), false);
  }
  // This PC's addresses and the keyboard hook (keys wake the window).
  app->keyboard_hook = platform::install_keyboard_hook([hook = repaint_hook] { (*hook)(); });
  app->addresses.checked_at = std::chrono::steady_clock::now();
  app->addresses.addresses = read_local_addresses();
  // The start-up connection, carried out by session control.
  app->startup = startup_connection(options, view.library);
  if (!view.last_error) view.last_error = unknown_link_computer(options, view.library, language);
  app->options = std::move(options);
  // This PC's clipboard (X11 on the window's display), for the sessions' sync.
  app->clipboard = platform::create_clipboard_window();
  install_session_control(*app);
  run_startup_connection(*app);
  return app;
}

void App::update() {
  // The screen of a session that has ended goes back (its last paint is drawn).
  if (vnc_renderer) release_ended_screen(*vnc_renderer);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f * ui::theme_scale(), 24.0f * ui::theme_scale()));
  ImGui::Begin("##root", nullptr, kRootFlags);
  ImGui::PopStyleVar(3);

  const bool draw_view = app_frame_engine(*this, Clock::now());
  SessionViewContext vctx;
  vctx.shell = shell;
  vctx.language = language;
  vctx.is_full_screen = shell != nullptr && shell->fullscreen();
  vctx.video = video_renderer.get();
  vctx.screen = vnc_renderer.get();
  if (sessions && (sessions->host() != nullptr || sessions->vnc() != nullptr)) {
    // A due reconnection replaced the host session: a new host session is
    // drawn from the next frame on.
    if (draw_view || sessions->host() == nullptr) session_branch(*this, vctx);
  } else {
    library_branch(*this);
  }
  ImGui::End();
}

void App::on_exit() {
  if (sessions) sessions->end_session();
}

}  // namespace vt::app
