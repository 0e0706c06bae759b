/*
 * Draws a host session inside the shared session view. `host_session_view` wraps the window in a
 * `HostViewAdapter` and hands it to `session_view`, which calls back for the picture, cursor,
 * toolbar row, statistics, overlays, hints and the pairing panel. The adapter is built anew on
 * each call and takes the runner's latest decoded frame once in its constructor. Every callback of
 * that frame therefore sees the same picture. The picture callback also runs the remote-resize
 * debounce and sends a settled size. The pairing panel sends the user's answer through the session
 * handle and records it in the window.
 */
#include "views/host_view.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

#include "render/cursor_texture.h"
#include "render/video_renderer.h"
#include "session/input_adapters.h"
#include "shell/window_shell.h"
#include "views/host_input.h"
#include "views/host_status.h"
#include "views/session_panels.h"
#include "views/session_status.h"
#include "views/session_view.h"
#include "views/transfers_panel.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// These convert a view rectangle's corners to ImGui vectors.
ImVec2 min_of(const ViewRect& r) { return ImVec2(r.min_x, r.min_y); }
ImVec2 max_of(const ViewRect& r) { return ImVec2(r.max_x, r.max_y); }

// Used both as the overlay window's name and in the adapter's id list, so the two always match.
constexpr const char* kDropOverlayId = "drop-overlay";
// Base sizes in points, multiplied by `ui::theme_scale()` when drawn.
constexpr float kPairingPanelWidth = 360.0f;
constexpr float kCodeSize = 44.0f;

// A vertical gap made by an invisible item of zero width.
void space(float pixels) { ImGui::Dummy(ImVec2(0, pixels)); }

// A label centred in a column `width` wide that starts at the cursor.
void centred_label(std::string_view text, ui::Rgba color, ui::TextStyle style, float width) {
  ImFont* font = ui::font(style);
  // Measured with the style's font at its own size, with no wrapping.
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  const float x0 = ImGui::GetCursorPosX();
  // A text wider than the column starts at the column's left edge instead of overhanging to the
  // left.
  ImGui::SetCursorPosX(x0 + std::max(0.0f, (width - size.x) * 0.5f));
  ui::label(text, color, style);
}

// The pairing prompt's contents; an answer goes to `handle` (a failed send
// is ignored) and sets `answered`.
void pairing_prompt_ui(Language language, std::string_view code, client::SessionHandle* handle, bool& answered) {
  const float k = ui::theme_scale();
  const float width = kPairingPanelWidth * k;
  // A zero-height item of the column's width fixes the panel's width even when every text is
  // narrower.
  ImGui::Dummy(ImVec2(width, 0));
  centred_label(common_text(language, CommonText::PairWithComputer), ui::palette::kText, ui::TextStyle::Title, width);
  space(6 * k);
  {
    ImFont* mono = ui::code_font();
    const float size = kCodeSize * k;
    // The code is drawn straight to the draw list with the code font at the scaled `kCodeSize`. It
    // is therefore measured at that size, centred like the labels, and followed by an item of its
    // height that moves the cursor below it.
    const ImVec2 ts = mono->CalcTextSizeA(size, FLT_MAX, 0.0f, code.data(), code.data() + code.size());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 pos(at.x + std::max(0.0f, (width - ts.x) * 0.5f), at.y);
    ImGui::GetWindowDrawList()->AddText(mono, size, pos, ui::straight_u32(ui::rgb(0xF5F5F7)), code.data(),
                                        code.data() + code.size());
    ImGui::Dummy(ImVec2(width, ts.y));
    // Drawing through the draw list bypasses the label widget, so the code's box is recorded by
    // hand.
    ui::record_widget(ui::WidgetKind::Label, code, pos, ImVec2(pos.x + ts.x, pos.y + ts.y), true);
  }
  space(4 * k);
  centred_label(common_text(language, CommonText::CheckSameCode), ui::palette::kWeakText, ui::TextStyle::Body, width);
  space(10 * k);
  // Once answered, the buttons give way to a waiting line. This prompt can then send no second
  // answer, because `answered` is the window's own flag.
  if (answered) {
    centred_label(tr(language, UiText::WaitingForConfirmation), ui::palette::kWeakText, ui::TextStyle::Body, width);
    return;
  }
  // The answer row runs from the column's left edge.
  const std::string_view no = tr(language, UiText::CodesDontMatch);
  const std::string_view yes = tr(language, UiText::CodesMatch);
  const auto answer = [&](bool match) {
    if (handle != nullptr) handle->send_pairing_answer(match);
    answered = true;
  };
  if (ui::secondary_button(no).clicked) answer(false);
  ImGui::SameLine();
  if (ui::primary_button(yes).clicked) answer(true);
}

// While files are dragged over the window: the area dimmed and framed, with
// where they would go, or that the host takes none. An area of its own, so
// the statistics, the transfers, the banner and the panels lie above it.
void drop_overlay(Language lang, const HostSessionWindow& w, const ViewRect& a) {
  const float k = ui::theme_scale();
  ImGui::SetNextWindowPos(min_of(a));
  ImGui::SetNextWindowSize(ImVec2(a.width(), a.height()));
  // No padding, rounding, border or minimum size, so the overlay window covers exactly the area
  // and the dim fill reaches every edge.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  // The overlay takes no inputs, navigation or focus and saves no settings. It only paints, and
  // clicks pass to the view below.
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                      ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;
  // `End` is called whether or not `Begin` returned true, as ImGui requires.
  if (ImGui::Begin(kDropOverlayId, nullptr, kFlags)) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The area is dimmed with black at alpha 170. The frame is inset 16 points, with 18-point
    // rounding and a 2-point line, all scaled.
    list->AddRectFilled(min_of(a), max_of(a), ui::straight_u32(ui::black_alpha(170)));
    list->AddRect(ImVec2(a.min_x + 16 * k, a.min_y + 16 * k), ImVec2(a.max_x - 16 * k, a.max_y - 16 * k),
                  ui::straight_u32(ui::palette::kWeakText), 18 * k, 0, 2 * k);
    const ImVec2 c((a.min_x + a.max_x) * 0.5f, (a.min_y + a.max_y) * 0.5f);
    const std::string title = tr_fill(lang, UiText::DropToSend, {w.address_text});
    ui::centred_text(list, title, ImVec2(c.x, c.y - 14 * k), 22, ui::palette::kText);
    // When `host_refuses_files` holds, the hint says the host takes no files; otherwise it
    // explains how to drop them.
    const UiText hint = host_refuses_files(w) ? UiText::FilesNotAccepted : UiText::DragFilesHelp;
    ui::centred_text(list, tr(lang, hint), ImVec2(c.x, c.y + 16 * k), 14, ui::palette::kWeakText);
  }
  ImGui::End();
  // Pops the four style variables pushed above; the count must match them.
  ImGui::PopStyleVar(4);
}

// The host's cursor: at the pointer while it is over the visible picture
// (the local pointer hidden), else at the host's own reported position.
void remote_cursor(HostSessionWindow& w, ImDrawList* list, const ViewGeometry& g, const ViewRect& bar,
                   std::optional<ImVec2> hover) {
  const auto& cur = w.cursor_state;
  // Cursor images are scaled by the picture's on-screen width over the remote width, so 1920 shown
  // at 960 gives 0.5. The max with 1 avoids dividing by zero before the size is known.
  const float scale = g.picture_rect.width() / std::max(g.remote_width, 1.0f);
  // The pointer counts as over the picture only inside the visible part, and not on the toolbar
  // while the toolbar is shown.
  const bool pointer_over = hover && contains(g.visible_rect, *hover) && !(w.toolbar_visible && contains(bar, *hover));
  if (pointer_over) {
    // The local pointer is hidden only when the host cursor can be painted in its place; otherwise
    // the local one stays.
    if (cur && cur->visible && w.cursors.textures.contains(cur->cursor_id)) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_None);
      paint_remote_cursor(w.cursors, cur->cursor_id, list, hover->x, hover->y, scale);
    }
    // Over the picture the host's reported position is never used, even when no cursor was
    // painted.
    return;
  }
  if (!cur || !cur->visible) return;
  const ViewRect& f = g.picture_rect;
  // Maps host pixels to the screen. For example, x 960 of 1920 on a picture 800 wide starting at
  // 100 gives 500.
  const ImVec2 q(f.min_x + cur->x / std::max(g.remote_width, 1.0f) * f.width(),
                 f.min_y + cur->y / std::max(g.remote_height, 1.0f) * f.height());
  // Painted only when that point lies inside the visible part of the picture.
  if (contains(g.visible_rect, q)) paint_remote_cursor(w.cursors, cur->cursor_id, list, q.x, q.y, scale);
}

// The host session's part of the window: the decoded picture and the
// size asked of the host, the host's cursor, the status row, the drop
// overlay and transfers, and the pairing prompt.
class HostViewAdapter final : public SessionViewAdapter {
 public:
  // With no runner or no shared state, `frame_` stays empty and the view shows its waiting text.
  HostViewAdapter(HostSessionWindow& w, const AudioState& audio) : w_(w), audio_(audio), input_(w) {
    if (w.runner && w.runner->shared()) frame_ = w.runner->shared()->latest_frame();
  }

  SessionViewState& state() override { return w_; }
  const SessionViewIds& ids() const override {
    // Static, so the returned reference outlives the call.
    static constexpr SessionViewIds kIds{
        "toolbar", "stream-stats", "banner", "closed", "pairing", kDropOverlayId, kTransfersPanelId};
    return kIds;
  }
  RemoteInput& input() override { return input_; }
  // The size is zero by zero until stream info arrives.
  PictureSize picture_size() override {
    return w_.stream_info ? PictureSize{w_.stream_info->width, w_.stream_info->height} : PictureSize{0.0f, 0.0f};
  }
  // Not while connecting, pairing or disconnected; a view-only session still
  // maps the keys (its input end sends nothing).
  bool takes_input() override { return input_allowed(w_); }
  // The host repeats a held key on its side.
  keys::HeldKeys held_keys() const override { return keys::HeldKeys::SendOnce; }
  // There is no waiting text once a picture exists, or while the closed or pairing panel is up.
  // Before stream info it says connecting; after that it says it is waiting for the picture.
  std::optional<std::string_view> waiting_text(Language lang) override {
    if (frame_ || w_.closed_text || w_.pairing_code) return std::nullopt;
    return w_.stream_info ? tr(lang, UiText::WaitingForPicture) : common_text(lang, CommonText::Connecting);
  }
  void picture(const SessionViewContext& ctx, ImDrawList* list, const ViewRect& area,
               const ViewGeometry& g) override {
    // Only the visible part is painted, with the uv rectangle selecting the matching part of the
    // texture. Nothing is painted without a frame, a renderer or a non-empty visible area.
    if (w_.stream_info && frame_ && ctx.video != nullptr) {
      const ViewRect& v = g.visible_rect;
      if (v.width() > 0 && v.height() > 0) {
        const ViewRect& uv = g.uv_rect;
        add_video_paint(list, *ctx.video, min_of(v), max_of(v),
                        VideoPaintCallback{frame_, UvRect{uv.min_x, uv.min_y, uv.max_x, uv.max_y}});
      }
    }
    // The window size as the remote picture's size.
    if (w_.stream_info && !w_.closed_text) {
      // The area's size is asked in physical pixels, using the horizontal framebuffer scale for
      // both axes.
      const client::Viewport size =
          requested_size(area.width(), area.height(), ImGui::GetIO().DisplayFramebufferScale.x);
      client::SessionHandle* handle = w_.handle();
      // The step runs every frame so its timer advances. A settled size is returned once, and
      // `remote_size` is updated then whether or not a handle is there to send it.
      if (auto sent = remote_resize_step(w_, size, Clock::now()).send; sent && handle != nullptr) {
        (void)handle->send(client::SessionCommand::Resize{sent->width, sent->height});
      }
    }
  }
  void cursor(const SessionViewContext& ctx, ImDrawList* list, const ViewGeometry& g, const ViewRect& bar,
              std::optional<ImVec2> hover) override {
    if (ctx.shell != nullptr) upload_pending_cursors(w_.cursors);
    remote_cursor(w_, list, g, bar, hover);
  }
  void toolbar_row(const SessionViewContext& ctx, const ViewRect& area,
                   std::optional<SessionViewAction>& action) override {
    // `frame_.get()` is null before the first picture, and the status code then shows no decoder.
    host_session_status_ui(ToolbarFrame{ctx.language, ctx.is_full_screen, area}, w_, frame_.get(),
                           w_.view_transform, action);
  }
  std::optional<std::vector<std::string>> stats_lines(Language lang) override {
    if (!host_stats_shown(w_)) return std::nullopt;
    // Decode time is loaded from the runner's shared atomic; it is 0 when there is no shared
    // state.
    const uint64_t decode_us = w_.runner && w_.runner->shared() ? w_.runner->shared()->decode_us.load() : 0;
    return host_stats_lines(lang, w_, frame_.get(), decode_us, audio_);
  }
  // The drop overlay while files are dragged over the window.
  void overlay(const SessionViewContext& ctx, const ViewRect& area) override {
    // Only while a file drag hovers over a live stream; nothing is drawn before the stream starts
    // or after the session ends.
    if (ctx.shell != nullptr && ctx.shell->files_hovering() && w_.stream_info && !w_.closed_text) {
      drop_overlay(ctx.language, w_, area);
    }
  }
  void layers(const SessionViewContext& ctx, const ViewRect& area, Clock::time_point now) override {
    // Dropped files, and the transfers panel (shown under the panels too).
    transfer_layers(ctx, w_, min_of(area), max_of(area), now);
  }
  bool banner_held() override { return w_.reconnect_due.has_value(); }
  std::optional<std::string_view> hint(Language lang) override {
    if (w_.host_state == 0 && !w_.closed_text) return tr(lang, UiText::InputNotAllowedYet);
    return std::nullopt;
  }
  std::optional<std::string_view> wake_text(Language lang) override {
    // The wake button's text depends on the saved computer and on the platform the host reported.
    return wake_button_text(lang, w_.computer, client::reported_platform(w_.host_details));
  }
  // The panel is up exactly while a code is held, and `panel` relies on this when it dereferences
  // `pairing_code`.
  bool panel_up() override { return w_.pairing_code.has_value(); }
  void panel(const SessionViewContext& ctx, std::optional<SessionViewAction>&) override {
    const std::string code = *w_.pairing_code;
    pairing_prompt_ui(ctx.language, code, w_.handle(), w_.pairing_answered);
  }

 private:
  HostSessionWindow& w_;
  const AudioState& audio_;
  SelkaInput input_;
  // Shared ownership keeps this frame alive for as long as the adapter exists, even if the runner
  // publishes a newer one.
  std::shared_ptr<const media::DisplayFrame> frame_;
};

}  // namespace

// A new adapter is built per call, so the latest frame and the window's state are read afresh each
// time.
std::optional<SessionViewAction> host_session_view(const SessionViewContext& ctx, HostSessionWindow& w,
                                                   const AudioState& audio) {
  HostViewAdapter adapter(w, audio);
  return session_view(ctx, adapter);
}

}  // namespace vt::app
