/*
 * Draws a VNC session window by handing a fresh `VncViewAdapter` to the shared `session_view`
 * driver each frame. The adapter's constructor reads the framebuffer's size, its update count and
 * whether one is attached, all under the session's shared lock. The driver then calls its
 * overrides to paint the framebuffer and the server's cursor, build the toolbar row and
 * statistics, turn dropped files into a banner and show the sign-in form. What the user chooses
 * comes back as at most one `SessionViewAction`, and input leaves through an `RfbInput` built on
 * the same window record.
 */
#include "views/vnc_view.h"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "input/key_mapping.h"
#include "render/cursor_texture.h"
#include "render/gl_paint.h"
#include "render/screen_renderer.h"
#include "shell/window_shell.h"
#include "session/input_adapters.h"
#include "views/session_menu.h"
#include "views/session_panels.h"
#include "views/session_status.h"
#include "views/session_toolbar.h"
#include "views/session_view.h"
#include "views/view_core.h"
#include "vt/platform/key_stream.h"
#include "vt/store/targets.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// The panel width in unscaled points: `pt` scales it for the wrap position, while `panel_field` is
// handed `kPanelWidth` as it stands.
constexpr float kPanelWidth = 360;
float pt(float v) { return v * ui::theme_scale(); }

// The sign-in form's contents; a submitted form or Cancel goes to `action`.
void sign_in_ui(Language lang, const std::string& name, SignInForm& form, std::optional<SessionViewAction>& action) {
  const float width = pt(kPanelWidth);
  // Text wraps at the panel's right edge, and the zero-height `Dummy` gives the group its full
  // width even when every label is short; `PopTextWrapPos` at the end closes this.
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
  // Cancel disconnects the session instead of just closing the form.
  if (ui::secondary_button(std::string(common_text(lang, CommonText::Cancel)) + "##vnc-cancel").clicked) {
    action = SessionViewAction{SessionViewAction::Disconnect{}};
  }
  ImGui::SameLine();
  // The button is disabled while the password is empty, but Enter in the password field still
  // arrives through `enter`, so the check below tests the password again.
  ImGui::BeginDisabled(form.password.empty());
  const bool sign_in = ui::primary_button(std::string(tr(lang, UiText::SignIn)) + "##vnc-sign-in").clicked;
  ImGui::EndDisabled();
  if ((sign_in || enter) && !form.password.empty()) {
    // The user name is trimmed of spaces, tabs, CR and LF at both ends: "  ada \n" gives first 2,
    // last 4, so substr(2, 3) is "ada"; an all-blank name becomes empty. The password is sent as
    // typed.
    const auto first = form.user_name.find_first_not_of(" \t\r\n");
    const auto last = form.user_name.find_last_not_of(" \t\r\n");
    std::string user = first == std::string::npos ? std::string() : form.user_name.substr(first, last - first + 1);
    action = SessionViewAction{SessionViewAction::SignIn{std::move(user), form.password, form.remember}};
  }
  ImGui::PopTextWrapPos();
}

}  // namespace

std::string vnc_status_text(Language lang, const VncSessionWindow& w) {
  // An ended session says so, as the panel below does: never "Connecting…"
  // after a refusal, nor the figures of a stream that is gone.
  if (w.closed_text) return std::string(tr(lang, UiText::Disconnected));
  // Once statistics exist they win over the connection state, e.g. "30 fps  ·  4.2 Mbit/s".
  if (w.stats) {
    const rfb::RfbStats& s = *w.stats;
    std::string t = fmt::format("{:.0f} fps  ·  {:.1f} Mbit/s", s.updates_per_second, s.mbit_per_second);
    if (!s.encodings_seen.empty()) {
      t += "  ·  ";
      // The encodings are joined with "+", e.g. {"A", "B"} gives "A+B".
      for (std::size_t i = 0; i < s.encodings_seen.size(); ++i) t += (i ? "+" : "") + s.encodings_seen[i];
    }
    if (s.sixteen_bit) t += "  ·  16 bit";
    return t;
  }
  // `connected` is an optional: until it holds a value the session is still connecting.
  if (!w.connected) return std::string(common_text(lang, CommonText::Connecting));
  return std::string(tr(lang, UiText::ScreenSharing));
}

SessionMenuState vnc_menu_state(const VncSessionWindow& window, const VncToolbarInputs& inputs) {
  SessionMenuState s;
  s.vnc_session = true;
  // Whether the remote runs Windows comes from the computer's stored host platform alone.
  s.is_pc = store::runs_windows(std::nullopt, window.computer.host_platform);
  s.sync_clipboard = inputs.sync_clipboard;
  s.statistics = inputs.show_statistics;
  return s;
}

std::vector<std::string> vnc_stats_lines(Language language, const std::optional<rfb::RfbStats>& stats) {
  std::vector<std::string> lines;
  // No statistics yet: an empty list.
  if (!stats) return lines;
  lines.push_back(tr_fill(language, UiText::StatsFpsMbits,
                          {fmt::format("{:.0f}", stats->updates_per_second),
                           fmt::format("{:.1f}", stats->mbit_per_second)}));
  const std::string w = std::to_string(stats->width), h = std::to_string(stats->height);
  // The same width and height fill both pairs of slots in the picture line.
  lines.push_back(tr_fill(language, UiText::StatsPicture, {w, h, w, h}));
  lines.push_back(tr_fill(language, UiText::StatsDecoder, {"RFB", fmt::format("{:.1f}", stats->decode_ms)}));
  if (!stats->encodings_seen.empty()) {
    std::string names;
    // Here the encodings are joined with ", ", unlike the "+" in the status pill.
    for (const auto& e : stats->encodings_seen) {
      if (!names.empty()) names += ", ";
      names += e;
    }
    lines.push_back(tr_fill(language, UiText::StatsEncodings, {names}));
  }
  lines.emplace_back(tr(language, stats->sixteen_bit ? UiText::Colour16Bit : UiText::FullColour));
  return lines;
}

namespace {

// The toolbar's row: the session controls from the right end, then the
// status on the left in the room they leave.
void vnc_toolbar_row(Language lang, VncSessionWindow& w, bool full_screen, const ViewRect& area,
                 std::optional<PictureSize> picture, std::optional<SessionViewAction>& action) {
  ToolbarRow row = ToolbarRow::at_cursor();
  // The row is at least the scaled toolbar row height and grows to fill the room left in the
  // toolbar window.
  row.height = std::max(pt(kToolbarRowHeight), ImGui::GetContentRegionAvail().y);
  const VncToolbarInputs inputs{w.connected.has_value(), picture, w.sync_clipboard, w.show_statistics};
  // The session menu is offered only once connected; before that the toolbar gets a null menu.
  const std::optional<SessionMenuState> menu =
      inputs.connected ? std::optional(vnc_menu_state(w, inputs)) : std::nullopt;
  // The controls are laid out first from the right end; their left edge bounds the room the status
  // may take.
  const float controls_left = session_toolbar_ui(row, ToolbarFrame{lang, full_screen, area},
                                                 menu ? &*menu : nullptr, picture, w.view_transform, action);
  ToolbarStatus status;
  // An ended session shows the error dot even if it had connected; otherwise the dot stays in
  // progress until connected.
  status.dot = w.closed_text ? ui::Dot::Error : !w.connected ? ui::Dot::InProgress : ui::Dot::On;
  status.name = w.computer.name;
  status.status = vnc_status_text(lang, w);
  status.badge = "VNC";
  toolbar_status_ui(row, controls_left, status);
}

}  // namespace

namespace {

// The VNC session's part of the window: the framebuffer and the region of
// interest, the server's cursor, the status row, the dropped-files notice
// and the sign-in form.
class VncViewAdapter final : public SessionViewAdapter {
 public:
  explicit VncViewAdapter(VncSessionWindow& w) : w_(w), input_(w) {
    // The framebuffer's size and whether a picture arrived.
    if (w.session) {
      // The lock is held only inside this block. A poisoned lock leaves every snapshot field at
      // false or zero, so nothing is shown this frame.
      auto shared = w.session->shared->lock();
      if (!shared.poisoned()) {
        attached_ = shared->framebuffer != nullptr;
        fb_w_ = shared->width;
        fb_h_ = shared->height;
        updates_ = shared->updates;
      }
    }
    // The picture is shown only with a framebuffer attached, a connection and a non-zero size.
    shown_ = attached_ && w.connected && fb_w_ > 0 && fb_h_ > 0;
  }

  SessionViewState& state() override { return w_; }
  const SessionViewIds& ids() const override {
    // Static, so the reference returned stays valid after the adapter is gone.
    static constexpr SessionViewIds kIds{"vnc-toolbar", "vnc-stats", "vnc-banner", "vnc-closed", "vnc-sign-in"};
    return kIds;
  }
  RemoteInput& input() override { return input_; }
  PictureSize picture_size() override { return PictureSize{float(fb_w_), float(fb_h_)}; }
  // Input goes to the server only while the session may send and the picture is shown.
  bool takes_input() override { return may_send(w_) && shown_; }
  // RFB leaves repeating to the viewer: a held key is pressed again and again.
  keys::HeldKeys held_keys() const override { return keys::HeldKeys::Repeat; }
  std::optional<std::string_view> waiting_text(Language lang) override {
    // No waiting text once the session has ended, while the sign-in form is up, or once a picture
    // has arrived on a connected session; zero updates while connected still reads "waiting for
    // picture".
    if (w_.closed_text || w_.sign_in || (updates_ != 0 && w_.connected)) return std::nullopt;
    return w_.connected ? tr(lang, UiText::WaitingForPicture) : common_text(lang, CommonText::Connecting);
  }
  void picture(const SessionViewContext& ctx, ImDrawList* list, const ViewRect&, const ViewGeometry& g) override {
    if (!shown_) return;
    // The region of interest follows the view geometry every frame the picture is shown, even when
    // nothing is painted below.
    update_region_of_interest(w_, g, fb_w_, fb_h_);
    if (ctx.screen != nullptr && g.visible_rect.width() > 0 && g.visible_rect.height() > 0) {
      const ViewRect& v = g.visible_rect;
      // The paint is queued as a draw-list callback over the visible rectangle, with the UV crop
      // of the framebuffer that the view shows.
      add_vnc_paint(list, *ctx.screen, ImVec2(v.min_x, v.min_y), ImVec2(v.max_x, v.max_y),
                    VncPaintCallback{w_.session->shared, UvRect{g.uv_rect.min_x, g.uv_rect.min_y, g.uv_rect.max_x,
                                                               g.uv_rect.max_y}});
    }
  }
  void cursor(const SessionViewContext&, ImDrawList* list, const ViewGeometry& g, const ViewRect& bar,
              std::optional<ImVec2> hover) override {
    if (!hover) return;
    // The pointer counts as over the picture only inside the visible rectangle and not over a
    // visible toolbar.
    const bool over = contains(g.visible_rect, *hover) && !(w_.toolbar_visible && contains(bar, *hover));
    // The system cursor is hidden when the server sends a cursor image or hides its cursor; the
    // image is painted at the pointer, scaled with the view, unless hidden.
    if (over && (w_.cursor_image || w_.cursor_hidden)) ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    if (over && w_.cursor_image && !w_.cursor_hidden) paint_cursor(*w_.cursor_image, list, hover->x, hover->y, g.scale());
  }
  void toolbar_row(const SessionViewContext& ctx, const ViewRect& area,
                   std::optional<SessionViewAction>& action) override {
    // Both sides must be non-zero before the toolbar gets a picture size.
    const std::optional<PictureSize> picture =
        fb_w_ > 0 && fb_h_ > 0 ? std::optional(picture_size()) : std::nullopt;
    vnc_toolbar_row(ctx.language, w_, ctx.is_full_screen, area, picture, action);
  }
  // No drop overlay: files go only with the own protocol, and a drop says so.
  void overlay(const SessionViewContext&, const ViewRect&) override {}
  std::optional<std::vector<std::string>> stats_lines(Language lang) override {
    // Statistics show only when asked for, while connected and before the session has ended.
    if (!w_.show_statistics || !w_.connected || w_.closed_text) return std::nullopt;
    return vnc_stats_lines(lang, w_.stats);
  }
  void layers(const SessionViewContext& ctx, const ViewRect&, Clock::time_point now) override {
    // Dropped files: only the own protocol sends files.
    if (ctx.shell == nullptr) return;
    // Files are taken from the shell on every frame that has a shell, connected or not; only a
    // connected session turns a non-empty drop into the banner, stamped `now` so its showing time
    // starts this frame.
    const auto dropped = ctx.shell->take_dropped_files();
    if (!dropped.empty() && w_.connected) {
      w_.banner = Banner{std::string(tr(ctx.language, UiText::FilesOnlyWithVantrel)), now};
    }
  }
  bool banner_held() override { return false; }
  std::optional<std::string_view> hint(Language) override { return std::nullopt; }
  std::optional<std::string_view> wake_text(Language lang) override {
    return wake_button_text(lang, std::optional(w_.computer), std::nullopt);
  }
  // `panel` dereferences `sign_in`, so it relies on the driver calling it only while this returns
  // true.
  bool panel_up() override { return w_.sign_in.has_value(); }
  void panel(const SessionViewContext& ctx, std::optional<SessionViewAction>& action) override {
    sign_in_ui(ctx.language, w_.computer.name, *w_.sign_in, action);
  }

 private:
  VncSessionWindow& w_;
  // Built from the same window record the view draws.
  RfbInput input_;
  bool attached_ = false, shown_ = false;
  // The framebuffer's size from the shared state, zero until one is known.
  uint32_t fb_w_ = 0, fb_h_ = 0;
  uint64_t updates_ = 0;
};

}  // namespace

std::optional<SessionViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& w) {
  // The adapter lives for this call only, so each frame reads the shared state afresh.
  VncViewAdapter adapter(w);
  return session_view(ctx, adapter);
}

}  // namespace vt::app
