// One frame of the window: the engine (identity, discovery refresh, probes,
// the host session's events and timers), then exactly one of the host
// session view, the VNC session view or the library window, and what the
// drawn view asked for.
#include <imgui.h>

#include "app/app.h"
#include "app/audio_state.h"
#include "app/frame_engine.h"
#include "library/library_window.h"
#include "views/host_input.h"
#include "views/host_view.h"
#include "views/vnc_view.h"
#include "vt/platform/key_stream.h"
#include "vt/ui/theme.h"

namespace vt::app {
namespace {

constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void toggle_full_screen(App& app, bool is_full_screen) {
  if (app.gui_context != nullptr) app.gui_context->set_fullscreen(!is_full_screen);
}

void host_branch(App& app, const SessionViewContext& vctx, bool draw_view) {
  HostSessionWindow* w = app.sessions->host();
  if (!draw_view || w == nullptr) return;  // a reconnect replaced the session
  // Keys are the host's only while the view takes input: not while
  // connecting, pairing or disconnected (a view-only session still maps them).
  platform::set_key_capture(input_allowed(*w), vctx.is_full_screen);
  const std::optional<HostViewAction> action = host_session_view(vctx, *w, audio_state(app));
  if (action && std::holds_alternative<HostViewAction::ToggleFullScreen>(action->value)) {
    toggle_full_screen(app, vctx.is_full_screen);
  }
  app.sessions->host_frame_after_view(action);
}

void vnc_branch(App& app, const SessionViewContext& vctx) {
  const std::optional<VncViewAction> action = vnc_session_view(vctx, *app.sessions->vnc());
  if (action && std::holds_alternative<VncViewAction::ToggleFullScreen>(action->value)) {
    toggle_full_screen(app, vctx.is_full_screen);
  }
  app.sessions->vnc_frame_after_view(action);
}

void library_branch(App& app) {
  platform::set_key_capture(false, false);
  std::optional<store::Computer> pending_connect;
  library_panel_ui(pending_connect, app.library_view, app.language);
  library_sheets(app.library_view, app.language, app.desktop_store);
  if (pending_connect && app.sessions) app.sessions->connect_computer(std::move(*pending_connect));
}

}  // namespace

void App::update() {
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
  vctx.host = gui_context;
  vctx.language = language;
  vctx.is_full_screen = gui_context != nullptr && gui_context->fullscreen();
  vctx.video = video_renderer.get();
  vctx.screen = vnc_renderer.get();
  if (sessions && sessions->host()) {
    host_branch(*this, vctx, draw_view);
  } else if (sessions && sessions->vnc()) {
    vnc_branch(*this, vctx);
  } else {
    library_branch(*this);
  }
  ImGui::End();
}

}  // namespace vt::app
