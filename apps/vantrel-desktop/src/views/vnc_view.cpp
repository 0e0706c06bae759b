#include "views/vnc_view.h"

#include "session/session_clipboard.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "input/key_mapping.h"
#include "render/cursor_texture.h"
#include "render/gl_paint.h"
#include "shell/window_shell.h"
#include "views/host_panels.h"
#include "session/input_adapters.h"
#include "views/session_menu.h"
#include "views/session_status.h"
#include "views/session_toolbar.h"
#include "views/view_core.h"
#include "vt/base/overloaded.h"
#include "vt/platform/key_stream.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr float kPanelWidth = 360;
constexpr float kWaitingTextSize = 16;
constexpr ImGuiWindowFlags kToolbarFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoScrollWithMouse;

float pt(float v) { return v * ui::theme_scale(); }

void send(VncSessionWindow& w, rfb::VncCommand c) {
  if (w.session) (void)w.session->commands.send(std::move(c));
}

SignInForm fresh_form(const VncSessionWindow& w, rfb::CredentialKind kind, bool wrong) {
  SignInForm f;
  f.user_name = w.request.username;
  f.kind = kind;
  f.remember = true;
  f.wrong_credentials = wrong;
  return f;
}

uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

std::optional<CachedCursor> load_cursor_texture(const rfb::RfbCursor& c) {
  return cursor_texture(c.pixels.data(), c.width, c.height, float(c.hotspot_x), float(c.hotspot_y));
}

// The sign-in form's contents; a submitted form or Cancel goes to `action`.
void sign_in_ui(Language lang, const std::string& name, SignInForm& form, std::optional<SessionViewAction>& action) {
  const float width = pt(kPanelWidth);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::Dummy(ImVec2(width, 0));
  ui::label(tr(lang, UiText::SignIn), ui::palette::kText, ui::TextStyle::Title);
  ui::label(name, ui::palette::kWeakText);
  ui::label(tr(lang, form.kind == rfb::CredentialKind::Password ? UiText::AsksForPassword
                                                                 : UiText::AsksForUserAndPassword),
            ui::palette::kWeakText);
  if (form.wrong_credentials) ui::label(tr(lang, UiText::VncErrWrongCredentials), ui::palette::kError);
  if (form.kind == rfb::CredentialKind::UsernameAndPassword) {
    (void)panel_field("vnc-user", form.user_name, common_text(lang, CommonText::Name), kPanelWidth, false, false);
  }
  // An empty password field takes the keyboard focus unless another field has it.
  const bool enter = panel_field("vnc-password", form.password, common_text(lang, CommonText::Password),
                                 kPanelWidth, true, form.password.empty())
                         .submitted;
  (void)ui::checkbox(std::string(tr(lang, UiText::RememberPassword)) + "##vnc-remember", form.remember);
  if (ui::secondary_button(std::string(common_text(lang, CommonText::Cancel)) + "##vnc-cancel").clicked) {
    action = SessionViewAction{SessionViewAction::Disconnect{}};
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(form.password.empty());
  const bool sign_in = ui::primary_button(std::string(tr(lang, UiText::SignIn)) + "##vnc-sign-in").clicked;
  ImGui::EndDisabled();
  if ((sign_in || enter) && !form.password.empty()) {
    const auto first = form.user_name.find_first_not_of(" \t\r\n");
    const auto last = form.user_name.find_last_not_of(" \t\r\n");
    std::string user = first == std::string::npos ? std::string() : form.user_name.substr(first, last - first + 1);
    action = SessionViewAction{SessionViewAction::SignIn{std::move(user), form.password, form.remember}};
  }
  ImGui::PopTextWrapPos();
}

void closed_ui(Language lang, const VncSessionWindow& w, std::optional<SessionViewAction>& action) {
  const auto wake = wake_button_text(lang, std::optional(w.computer), std::nullopt);
  if (const auto c = disconnected_panel_ui(lang, *w.closed_text, wake)) {
    if (*c == DisconnectedChoice::Back) action = SessionViewAction{SessionViewAction::Disconnect{}};
    if (*c == DisconnectedChoice::WakeAndReconnect) action = SessionViewAction{SessionViewAction::WakeAndReconnect{}};
    if (*c == DisconnectedChoice::Reconnect) action = SessionViewAction{SessionViewAction::Reconnect{}};
  }
}

}  // namespace

std::string vnc_status_text(Language lang, const VncSessionWindow& w) {
  // An ended session says so, as the panel below does: never "Connecting…"
  // after a refusal, nor the figures of a stream that is gone.
  if (w.closed_text) return std::string(tr(lang, UiText::Disconnected));
  if (w.stats) {
    const rfb::RfbStats& s = *w.stats;
    std::string t = fmt::format("{:.0f} fps  ·  {:.1f} Mbit/s", s.updates_per_second, s.mbit_per_second);
    if (!s.encodings_seen.empty()) {
      t += "  ·  ";
      for (std::size_t i = 0; i < s.encodings_seen.size(); ++i) t += (i ? "+" : "") + s.encodings_seen[i];
    }
    if (s.sixteen_bit) t += "  ·  16 bit";
    return t;
  }
  if (!w.connected) return std::string(common_text(lang, CommonText::Connecting));
  return std::string(tr(lang, UiText::ScreenSharing));
}

namespace {

// The toolbar's row: the session controls from the right end, then the
// status on the left in the room they leave.
void toolbar_row(Language lang, VncSessionWindow& w, bool full_screen, const ViewRect& area,
                 std::optional<PictureSize> picture, std::optional<SessionViewAction>& action) {
  ToolbarRow row = ToolbarRow::at_cursor();
  row.height = std::max(pt(kToolbarRowHeight), ImGui::GetContentRegionAvail().y);
  const VncToolbarInputs inputs{w.connected.has_value(), picture, w.sync_clipboard, w.show_statistics};
  const std::optional<SessionMenuState> menu =
      inputs.connected ? std::optional(vnc_menu_state(w, inputs)) : std::nullopt;
  const float controls_left = session_toolbar_ui(row, ToolbarFrame{lang, full_screen, area},
                                                 menu ? &*menu : nullptr, picture, w.view_transform, action);
  ToolbarStatus status;
  status.dot = w.closed_text ? ui::Dot::Error : !w.connected ? ui::Dot::InProgress : ui::Dot::On;
  status.name = w.computer.name;
  status.status = vnc_status_text(lang, w);
  status.badge = "VNC";
  toolbar_status_ui(row, controls_left, status);
}

}  // namespace

void apply_vnc_event(VncSessionWindow& w, rfb::VncEvent event, Language lang, const CursorLoader& load_cursor) {
  std::visit(base::Overloaded{
                 [&](rfb::VncEvent::Connected& c) {
                   w.connected = VncConnected{std::move(c.name), c.width, c.height};
                   w.credentials_asked = false;
                 },
                 [&](rfb::VncEvent::NeedsCredentials& n) {
                   const bool asked = std::exchange(w.credentials_asked, true);
                   w.sign_in = fresh_form(w, n.kind, asked);
                 },
                 [&](rfb::VncEvent::Cursor& c) {
                   w.cursor_hidden = false;
                   if (!c.cursor) {
                     w.cursor_hidden = true;
                     return;
                   }
                   const rfb::RfbCursor& img = *c.cursor;
                   const bool consistent = img.width > 0 && img.height > 0 &&
                                           img.pixels.size() == uint64_t{img.width} * img.height * 4;
                   w.cursor_image.reset();
                   if (consistent && load_cursor) w.cursor_image = load_cursor(img);
                 },
                 [&](rfb::VncEvent::Stats& s) { w.stats = std::move(s.stats); },
                 [&](rfb::VncEvent::Clipboard& c) { apply_vnc_cut_text(w, std::move(c.text)); },
                 [&](rfb::VncEvent::Bell&) {},
                 [&](rfb::VncEvent::Disconnected& d) {
                   if (!d.error) {
                     w.closed_text = std::string(tr(lang, UiText::SessionClosed));
                   } else if (d.error->is<rfb::RfbError::AuthFailed>()) {
                     const auto kind = w.request.username.empty() ? rfb::CredentialKind::Password
                                                                  : rfb::CredentialKind::UsernameAndPassword;
                     w.sign_in = fresh_form(w, kind, true);
                   } else {
                     w.closed_text = vnc_error_text(lang, *d.error);
                   }
                 },
             },
             event.value);
}

rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height) {
  const double x = std::floor(double(g.uv_rect.min_x) * width), y = std::floor(double(g.uv_rect.min_y) * height);
  const double right = std::min(std::ceil(double(g.uv_rect.max_x) * width), double(width));
  const double bottom = std::min(std::ceil(double(g.uv_rect.max_y) * height), double(height));
  return rfb::PixelRect{saturate_u32(x), saturate_u32(y), saturate_u32(right - x), saturate_u32(bottom - y)};
}

void update_region_of_interest(VncSessionWindow& w, const ViewGeometry& g, uint32_t width, uint32_t height) {
  if (w.view_transform.zoom > kMinZoom) {
    const rfb::PixelRect region = visible_region(g, width, height);
    if (w.last_region != region) {
      w.last_region = region;
      send(w, rfb::VncCommand::SetRegion{region});
    }
  } else if (w.last_region) {
    w.last_region.reset();
    send(w, rfb::VncCommand::SetRegion{std::nullopt});
  }
}

std::optional<SessionViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& w) {
  const Language lang = ctx.language;
  // The session's events.
  if (w.session) {
    const CursorLoader loader = ctx.shell != nullptr ? CursorLoader(load_cursor_texture) : CursorLoader();
    while (auto e = w.session->events.try_recv()) apply_vnc_event(w, std::move(*e), lang, loader);
  }
  std::optional<SessionViewAction> action;
  const ImGuiIO& io = ImGui::GetIO();
  const auto now = Clock::now();
  // This PC's clipboard to the server, and what could not be written here.
  if (w.connected && !w.closed_text) poll_vnc_clipboard(w, now);
  if (w.clipboard_sync) {
    if (auto error = w.clipboard_sync->take_write_error()) {
      w.banner = Banner{fmt::format("{}: {}", tr(lang, UiText::ClipboardWriteFailed), *error), now};
    }
  }

  // Geometry and the toolbar's visibility.
  const bool full = ctx.is_full_screen;
  const auto [central, toolbar_rect, area] = view_areas(full);
  const std::optional<ImVec2> hover = ImGui::IsMousePosValid() ? std::optional(io.MousePos) : std::nullopt;
  w.toolbar_visible = toolbar_visible_after(
      w.toolbar_visible, full, hover ? std::optional((hover->y - central.min_y) / ui::theme_scale()) : std::nullopt);

  // Black behind everything.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(ImVec2(central.min_x, central.min_y), ImVec2(central.max_x, central.max_y), false);
  dl->AddRectFilled(ImVec2(central.min_x, central.min_y), ImVec2(central.max_x, central.max_y), IM_COL32_BLACK);

  // The framebuffer's size and whether a picture arrived.
  bool attached = false;
  uint32_t fb_w = 0, fb_h = 0;
  uint64_t updates = 0;
  if (w.session) {
    auto shared = w.session->shared->lock();
    if (!shared.poisoned()) {
      attached = shared->framebuffer != nullptr;
      fb_w = shared->width;
      fb_h = shared->height;
      updates = shared->updates;
    }
  }
  const bool shown = attached && w.connected && fb_w > 0 && fb_h > 0;
  const float remote_w = float(fb_w), remote_h = float(fb_h);

  // The waiting text.
  if (!w.closed_text && !w.sign_in && (updates == 0 || !w.connected)) {
    const std::string_view text =
        w.connected ? tr(lang, UiText::WaitingForPicture) : common_text(lang, CommonText::Connecting);
    ui::centred_text(dl, text, ImVec2((area.min_x + area.max_x) * 0.5f, (area.min_y + area.max_y) * 0.5f),
                     kWaitingTextSize, ui::palette::kWeakText);
  }

  // Focus loss releases what the server holds.
  RfbInput input(w);
  const bool focused = ctx.shell == nullptr || ctx.shell->has_focus();
  if (!focused && w.had_focus) release_held_input(w.keys, w.pointer, w.swap_control_command, input);
  w.had_focus = focused;

  // Pointer and keys.
  const bool takes_input = vnc_input_allowed(w) && shown;
  if (takes_input) {
    // While the session menu is open a click is the menu's, never the server's.
    if (ctx.shell != nullptr && !session_menu_open()) {
      handle_pointer_inputs(w.view_transform, w.pointer, ctx.shell->pointer_inputs(),
                            PointerFrame{area, toolbar_rect, w.toolbar_visible, remote_w, remote_h,
                                         own_widget_rects()},
                            input);
    }
    const keys::FrameKeys k = keys::drain_frame_keys(w.keys, w.swap_control_command);
    send_keys(k.keys, input);
    if (k.toggle_full_screen) action = SessionViewAction{SessionViewAction::ToggleFullScreen{}};
  }

  // The picture after this frame's zoom and pan, and the region of interest.
  const ViewGeometry g = fit_view_rect(w.view_transform, area, remote_w, remote_h);
  if (shown) update_region_of_interest(w, g, fb_w, fb_h);
  if (shown && ctx.screen != nullptr && g.visible_rect.width() > 0 && g.visible_rect.height() > 0) {
    const ViewRect& v = g.visible_rect;
    add_vnc_paint(dl, *ctx.screen, ImVec2(v.min_x, v.min_y), ImVec2(v.max_x, v.max_y),
                  VncPaintCallback{w.session->shared, UvRect{g.uv_rect.min_x, g.uv_rect.min_y, g.uv_rect.max_x,
                                                             g.uv_rect.max_y}});
  }

  // The server's cursor at the pointer.
  if (takes_input && hover) {
    const bool over = contains(g.visible_rect, *hover) && !(w.toolbar_visible && contains(toolbar_rect, *hover));
    if (over && (w.cursor_image || w.cursor_hidden)) ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    if (over && w.cursor_image && !w.cursor_hidden) paint_cursor(*w.cursor_image, dl, hover->x, hover->y, g.scale());
  }
  dl->PopClipRect();

  // Keyboard capture.
  platform::set_key_capture(takes_input, full);

  // The toolbar.
  if (w.toolbar_visible) {
    ImGui::SetNextWindowPos(ImVec2(toolbar_rect.min_x, toolbar_rect.min_y));
    ImGui::SetNextWindowSize(ImVec2(toolbar_rect.width(), toolbar_rect.height()));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::straight(full ? ui::palette::kWindow : ui::palette::kBlack));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pt(12), pt(6)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("vnc-toolbar", nullptr, kToolbarFlags);
    const std::optional<PictureSize> picture =
        fb_w > 0 && fb_h > 0 ? std::optional(PictureSize{remote_w, remote_h}) : std::nullopt;
    toolbar_row(lang, w, full, area, picture, action);
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
  }

  // Dropped files: only the own protocol sends files.
  if (ctx.shell != nullptr) {
    const auto dropped = ctx.shell->take_dropped_files();
    if (!dropped.empty() && w.connected) w.banner = Banner{std::string(tr(lang, UiText::FilesOnlyWithVantrel)), now};
  }

  // The statistics.
  if (w.show_statistics && w.connected && !w.closed_text) {
    stats_overlay("vnc-stats", area.min_y, area.max_x, vnc_stats_lines(lang, w.stats));
  }

  // The banner.
  if (banner_shown(w.banner, now)) overlay_area("vnc-banner", w.banner->text, area);

  // The panels.
  // The disconnected panel lies above the sign-in form.
  const auto closed_panel = [&] { modal_panel("vnc-closed", [&] { closed_ui(lang, w, action); }); };
  if (w.sign_in) {
    modal_panel(
        "vnc-sign-in", [&] { sign_in_ui(lang, w.computer.name, *w.sign_in, action); },
        w.closed_text ? std::function<void()>(closed_panel) : std::function<void()>());
  } else if (w.closed_text) {
    closed_panel();
  }
  return action;
}

}  // namespace vt::app
