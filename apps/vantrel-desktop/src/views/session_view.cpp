#include "views/session_view.h"

#include <fmt/format.h>

#include <functional>

#include "shell/window_shell.h"
#include "views/session_panels.h"
#include "views/session_status.h"
#include "vt/platform/key_stream.h"
#include "vt/ui/palette.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr float kWaitingTextSize = 16.0f;
constexpr const char* kInputHintId = "input";
constexpr ImGuiWindowFlags kToolbarFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                                           ImGuiWindowFlags_NoFocusOnAppearing;

ImVec2 min_of(const ViewRect& r) { return ImVec2(r.min_x, r.min_y); }
ImVec2 max_of(const ViewRect& r) { return ImVec2(r.max_x, r.max_y); }

// The toolbar window along the top, holding the protocol's row.
void toolbar_window(const SessionViewContext& ctx, SessionViewAdapter& adapter, const ViewRect& bar,
                    const ViewRect& area, std::optional<SessionViewAction>& action) {
  const float k = ui::theme_scale();
  ImGui::SetNextWindowPos(min_of(bar));
  ImGui::SetNextWindowSize(ImVec2(bar.width(), bar.height()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f * k, 6.0f * k));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg,
                        ui::straight(ctx.is_full_screen ? ui::palette::kWindow : ui::palette::kBlack));
  if (ImGui::Begin(adapter.ids().toolbar, nullptr, kToolbarFlags)) adapter.toolbar_row(ctx, area, action);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

// The protocol's panel and the disconnected panel above it.
void panels(const SessionViewContext& ctx, SessionViewAdapter& adapter, std::optional<SessionViewAction>& action) {
  SessionViewState& s = adapter.state();
  const auto closed_panel = [&] {
    const std::string message = *s.closed_text;
    modal_panel(adapter.ids().closed, [&] {
      if (const auto c = disconnected_panel_ui(ctx.language, message, adapter.wake_text(ctx.language))) {
        if (*c == DisconnectedChoice::Back) action = SessionViewAction{SessionViewAction::Disconnect{}};
        if (*c == DisconnectedChoice::WakeAndReconnect) {
          action = SessionViewAction{SessionViewAction::WakeAndReconnect{}};
        }
        if (*c == DisconnectedChoice::Reconnect) action = SessionViewAction{SessionViewAction::Reconnect{}};
      }
    });
  };
  if (adapter.panel_up()) {
    modal_panel(
        adapter.ids().panel, [&] { adapter.panel(ctx, action); },
        s.closed_text ? std::function<void()>(closed_panel) : std::function<void()>());
  } else if (s.closed_text) {
    closed_panel();
  }
}

}  // namespace

std::optional<SessionViewAction> session_view(const SessionViewContext& ctx, SessionViewAdapter& adapter) {
  std::optional<SessionViewAction> action;
  SessionViewState& s = adapter.state();
  const Language lang = ctx.language;
  const Clock::time_point now = Clock::now();
  const ImGuiIO& io = ImGui::GetIO();

  // What could not be written to this PC's clipboard.
  if (s.clipboard_sync) {
    if (auto error = s.clipboard_sync->take_write_error()) {
      s.banner = Banner{fmt::format("{}: {}", tr(lang, UiText::ClipboardWriteFailed), *error), now};
    }
  }

  // Geometry and the toolbar's visibility.
  const auto [window, bar, area] = view_areas(ctx.is_full_screen);
  const std::optional<ImVec2> hover = ImGui::IsMousePosValid() ? std::optional(io.MousePos) : std::nullopt;
  s.toolbar_visible = toolbar_visible_after(
      s.toolbar_visible, ctx.is_full_screen,
      hover ? std::optional((hover->y - window.min_y) / ui::theme_scale()) : std::nullopt);

  // Black behind everything.
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(min_of(window), max_of(window), false);
  list->AddRectFilled(min_of(window), max_of(window), IM_COL32_BLACK);

  // The waiting text.
  if (const auto text = adapter.waiting_text(lang)) {
    ui::centred_text(list, *text, ImVec2((area.min_x + area.max_x) * 0.5f, (area.min_y + area.max_y) * 0.5f),
                     kWaitingTextSize, ui::palette::kWeakText);
  }

  // Focus loss releases what the remote side holds.
  focus_step(s, ctx.shell == nullptr || ctx.shell->has_focus(), adapter.input());

  // Pointer and keys, the keyboard captured while they are the remote side's.
  const auto [remote_w, remote_h] = adapter.picture_size();
  const bool takes_input = adapter.takes_input();
  platform::set_key_capture(takes_input, ctx.is_full_screen);
  if (takes_input) {
    // While the session menu is open a click is the menu's, never the remote side's.
    if (ctx.shell != nullptr && !session_menu_open()) {
      handle_pointer_inputs(s.view_transform, s.pointer, ctx.shell->pointer_inputs(),
                            PointerFrame{area, bar, s.toolbar_visible, remote_w, remote_h, own_widget_rects()},
                            adapter.input());
    }
    const keys::FrameKeys k = keys::drain_frame_keys(s.keys, s.swap_control_command, adapter.held_keys());
    send_keys(k.keys, adapter.input());
    if (k.toggle_full_screen) action = SessionViewAction{SessionViewAction::ToggleFullScreen{}};
  }

  // The picture after this frame's zoom and pan, and the remote cursor.
  const ViewGeometry g = fit_view_rect(s.view_transform, area, remote_w, remote_h);
  adapter.picture(ctx, list, area, g);
  if (takes_input) adapter.cursor(ctx, list, g, bar, hover);
  list->PopClipRect();

  // The toolbar, and the protocol's overlay over it and the picture.
  if (s.toolbar_visible) toolbar_window(ctx, adapter, bar, area, action);
  adapter.overlay(ctx, area);

  // The statistics, then the protocol's layers. A session window takes every
  // file drag, and the protocol's layers decide what a drop does: files sent,
  // or a banner that says why not (a drag source refused at the window would
  // show only its forbidden cursor).
  if (const auto lines = adapter.stats_lines(lang)) stats_overlay(adapter.ids().stats, area.min_y, area.max_x, *lines);
  if (ctx.shell != nullptr) ctx.shell->accept_dropped_files();
  adapter.layers(ctx, area, now);

  // A banner, or the protocol's hint.
  if (banner_shown(s.banner, now, adapter.banner_held())) {
    overlay_area(adapter.ids().banner, s.banner->text, area);
  } else if (const auto h = adapter.hint(lang)) {
    overlay_area(kInputHintId, *h, area);
  }

  panels(ctx, adapter, action);
  const SessionViewIds& ids = adapter.ids();
  stack_areas({ids.toolbar, ids.overlay, ids.stats, ids.layer, ids.banner, kInputHintId, ids.panel, ids.closed});
  return action;
}

}  // namespace vt::app
