#include "views/host_view.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

#include "render/cursor_texture.h"
#include "shell/window_shell.h"
#include "views/host_input.h"
#include "views/host_panels.h"
#include "session/input_adapters.h"
#include "views/session_menu.h"
#include "views/session_status.h"
#include "views/transfers_panel.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr float kWaitingTextSize = 16.0f;

ImVec2 min_of(const ViewRect& r) { return ImVec2(r.min_x, r.min_y); }
ImVec2 max_of(const ViewRect& r) { return ImVec2(r.max_x, r.max_y); }

// While files are dragged over the window: the area dimmed and framed, with
// where they would go, or that the host takes none.
void drop_overlay(Language lang, const HostSessionWindow& w, const ViewRect& a) {
  const float k = ui::theme_scale();
  ImDrawList* list = ImGui::GetForegroundDrawList();
  list->AddRectFilled(min_of(a), max_of(a), ui::straight_u32(ui::black_alpha(170)));
  list->AddRect(ImVec2(a.min_x + 16 * k, a.min_y + 16 * k), ImVec2(a.max_x - 16 * k, a.max_y - 16 * k),
                ui::straight_u32(ui::palette::kWeakText), 18 * k, 0, 2 * k);
  const ImVec2 c((a.min_x + a.max_x) * 0.5f, (a.min_y + a.max_y) * 0.5f);
  const std::string title = tr_fill(lang, UiText::DropToSend, {w.address_text});
  ui::centred_text(list, title, ImVec2(c.x, c.y - 14 * k), 22, ui::palette::kText);
  const UiText hint = host_refuses_files(w) ? UiText::FilesNotAccepted : UiText::DragFilesHelp;
  ui::centred_text(list, tr(lang, hint), ImVec2(c.x, c.y + 16 * k), 14, ui::palette::kWeakText);
}

// The toolbar: an area at the top holding one row with the session's status
// on the left and the session controls on the right.
void toolbar_row(const SessionViewContext& ctx, HostSessionWindow& w, std::optional<SessionViewAction>& action,
                 const ViewRect& bar, const ViewRect& area, const media::DisplayFrame* picture) {
  const float k = ui::theme_scale();
  ImGui::SetNextWindowPos(min_of(bar));
  ImGui::SetNextWindowSize(ImVec2(bar.width(), bar.height()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f * k, 6.0f * k));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg,
                        ui::straight(ctx.is_full_screen ? ui::palette::kWindow : ui::palette::kBlack));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                                      ImGuiWindowFlags_NoFocusOnAppearing;
  if (ImGui::Begin("toolbar", nullptr, kFlags)) {
    host_session_status_ui(ToolbarFrame{ctx.language, ctx.is_full_screen, area}, w, picture, w.view_transform,
                           action);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

// The host's cursor: at the pointer while it is over the visible picture
// (the local pointer hidden), else at the host's own reported position.
void remote_cursor(HostSessionWindow& w, ImDrawList* list, const ViewGeometry& g, const ViewRect& bar,
                   std::optional<ImVec2> hover) {
  const auto& cur = w.cursor_state;
  const float scale = g.picture_rect.width() / std::max(g.remote_width, 1.0f);
  const bool pointer_over = hover && contains(g.visible_rect, *hover) && !(w.toolbar_visible && contains(bar, *hover));
  if (pointer_over) {
    if (cur && cur->visible && w.cursors.textures.contains(cur->cursor_id)) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_None);
      paint_remote_cursor(w.cursors, cur->cursor_id, list, hover->x, hover->y, scale);
    }
    return;
  }
  if (!cur || !cur->visible) return;
  const ViewRect& f = g.picture_rect;
  const ImVec2 q(f.min_x + cur->x / std::max(g.remote_width, 1.0f) * f.width(),
                 f.min_y + cur->y / std::max(g.remote_height, 1.0f) * f.height());
  if (contains(g.visible_rect, q)) paint_remote_cursor(w.cursors, cur->cursor_id, list, q.x, q.y, scale);
}

}  // namespace

std::optional<SessionViewAction> host_session_view(const SessionViewContext& ctx, HostSessionWindow& w,
                                                const AudioState& audio) {
  std::optional<SessionViewAction> action;
  const Clock::time_point now = Clock::now();
  const float k = ui::theme_scale();
  ImGuiIO& io = ImGui::GetIO();
  client::SessionHandle* handle = w.handle();
  SelkaInput input(w);

  // Geometry and the toolbar's visibility.
  const auto [r, bar, area] = view_areas(ctx.is_full_screen);
  const std::optional<ImVec2> hover = ImGui::IsMousePosValid() ? std::optional(io.MousePos) : std::nullopt;
  w.toolbar_visible = toolbar_visible_after(w.toolbar_visible, ctx.is_full_screen,
                                            hover ? std::optional((hover->y - r.min_y) / k) : std::nullopt);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(min_of(r), max_of(r), false);
  list->AddRectFilled(min_of(r), max_of(r), IM_COL32_BLACK);

  // The picture.
  const float remote_w = w.stream_info ? w.stream_info->width : 0.0f;
  const float remote_h = w.stream_info ? w.stream_info->height : 0.0f;
  std::shared_ptr<const media::DisplayFrame> frame;
  if (w.runner && w.runner->shared()) frame = w.runner->shared()->latest_frame();
  if (w.stream_info && frame && ctx.video != nullptr) {
    const ViewGeometry g = fit_view_rect(w.view_transform, area, remote_w, remote_h);
    const ViewRect& v = g.visible_rect;
    if (v.width() > 0 && v.height() > 0) {
      const ViewRect& uv = g.uv_rect;
      add_video_paint(list, *ctx.video, min_of(v), max_of(v),
                      VideoPaintCallback{frame, UvRect{uv.min_x, uv.min_y, uv.max_x, uv.max_y}});
    }
  }

  // The window size as the remote picture's size.
  if (w.stream_info && !w.closed_text) {
    const client::Viewport size = requested_size(area.width(), area.height(), io.DisplayFramebufferScale.x);
    if (auto sent = remote_resize_step(w, size, now).send; sent && handle != nullptr) {
      (void)handle->send(client::SessionCommand::Resize{sent->width, sent->height});
    }
  }

  // The waiting text.
  if (!frame && !w.closed_text && !w.pairing_code) {
    const std::string_view text = w.stream_info ? tr(ctx.language, UiText::WaitingForPicture)
                                                : common_text(ctx.language, CommonText::Connecting);
    ui::centred_text(list, text, ImVec2((area.min_x + area.max_x) * 0.5f, (area.min_y + area.max_y) * 0.5f),
                 kWaitingTextSize, ui::palette::kWeakText);
  }

  // Focus loss releases what the host holds.
  focus_step(w, ctx.shell == nullptr || ctx.shell->has_focus(), input);

  if (input_allowed(w)) {
    // Pointer, wheel and zoom.
    // While the session menu is open a click is the menu's, never the host's.
    if (ctx.shell != nullptr && !session_menu_open()) {
      handle_pointer_inputs(w.view_transform, w.pointer, ctx.shell->pointer_inputs(),
                            PointerFrame{area, bar, w.toolbar_visible, remote_w, remote_h, own_widget_rects()}, input);
    }
    // Keys.
    const keys::FrameKeys k = keys::drain_frame_keys(w.keys, w.swap_control_command);
    send_keys(k.keys, input);
    if (k.toggle_full_screen) action = SessionViewAction{SessionViewAction::ToggleFullScreen{}};
    // The host's cursor.
    if (ctx.shell != nullptr) upload_pending_cursors(w.cursors);
    remote_cursor(w, list, fit_view_rect(w.view_transform, area, remote_w, remote_h), bar, hover);
  }
  list->PopClipRect();

  // The toolbar.
  if (w.toolbar_visible) toolbar_row(ctx, w, action, bar, area, frame.get());

  // The drop overlay while files are dragged over the window.
  if (ctx.shell != nullptr && ctx.shell->files_hovering() && w.stream_info && !w.closed_text) {
    drop_overlay(ctx.language, w, area);
  }

  // The statistics.
  if (host_stats_shown(w)) {
    const uint64_t decode_us = w.runner && w.runner->shared() ? w.runner->shared()->decode_us.load() : 0;
    stats_overlay("stream-stats", area.min_y, area.max_x,
                  host_stats_lines(ctx.language, w, frame.get(), decode_us, audio));
  }

  // Dropped files, and the transfers panel (shown under the panels too).
  transfer_layers(ctx, w, min_of(area), max_of(area), now);

  // What could not be written to this PC's clipboard.
  if (w.clipboard_sync) {
    if (auto error = w.clipboard_sync->take_write_error()) {
      w.banner = Banner{fmt::format("{}: {}", tr(ctx.language, UiText::ClipboardWriteFailed), *error), now};
    }
  }

  // A banner, or the hint that the host takes no input yet.
  if (banner_step(w, now)) {
    overlay_area("banner", w.banner->text, area);
  } else if (w.host_state == 0 && !w.closed_text) {
    overlay_area("input", tr(ctx.language, UiText::InputNotAllowedYet), area);
  }

  // The pairing prompt and the disconnected panel above it.
  const auto closed_panel = [&] {
    const std::string message = *w.closed_text;
    modal_panel("closed", [&] {
      const auto wake = wake_button_text(ctx.language, w.computer, w.host_details);
      if (const auto c = disconnected_panel_ui(ctx.language, message, wake)) {
        if (*c == DisconnectedChoice::Back) action = SessionViewAction{SessionViewAction::Disconnect{}};
        if (*c == DisconnectedChoice::WakeAndReconnect) action = SessionViewAction{SessionViewAction::WakeAndReconnect{}};
        if (*c == DisconnectedChoice::Reconnect) action = SessionViewAction{SessionViewAction::Reconnect{}};
      }
    });
  };
  if (w.pairing_code) {
    const std::string code = *w.pairing_code;
    modal_panel(
        "pairing", [&] { pairing_prompt_ui(ctx.language, code, handle, w.pairing_answered); },
        w.closed_text ? std::function<void()>(closed_panel) : std::function<void()>());
  } else if (w.closed_text) {
    closed_panel();
  }
  return action;
}

}  // namespace vt::app
