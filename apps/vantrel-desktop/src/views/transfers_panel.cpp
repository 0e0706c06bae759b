/*
 * Draws the host session window's transfer panel and turns its clicks and the window's file drops
 * into work. Each frame transfer_layers takes the shell's dropped files, sends them with
 * send_dropped_files while the stream is up and the session open, turns a stored Show in Folder
 * failure into the banner, prunes finished rows and, while rows remain, draws them with
 * transfers_panel_ui in a window at the area's bottom-right corner. A click leaves one
 * TransferRowAction, which run_transfer_action carries out once that window has ended. The reveal
 * error slot is read by the frame and written by the reveal callback, each side going through its
 * lock().
 */
#include "views/transfers_panel.h"

#include <fmt/format.h>

#include <algorithm>

#include <imgui.h>

#include "session/send_file.h"
#include "shell/window_shell.h"
#include "vt/base/overloaded.h"
#include "vt/base/utf8.h"
#include "vt/platform/downloads.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr const char* kCancelGlyph = "\xE2\x9C\x95";

// The button a row offers, if any: Cancel while a numbered transfer runs,
// Show in Folder once a received file is saved.
struct RowButton {
  std::string label;
  TransferRowAction action;
};
// Only two states get a button: a running transfer that has an id can be cancelled, and a finished
// one with a saved path can be revealed. Failed rows, and running rows without an id, get none.
std::optional<RowButton> row_button(const TransferRow& row, Language language) {
  if (std::holds_alternative<TransferState::InProgress>(row.state.value) && row.id) {
    return RowButton{kCancelGlyph, {TransferRowAction::Cancel{*row.id}}};
  }
  if (const auto* d = std::get_if<TransferState::Done>(&row.state.value); d != nullptr && d->path) {
    return RowButton{std::string(tr(language, UiText::ShowInFolder)), {TransferRowAction::Reveal{*d->path}}};
  }
  return std::nullopt;
}

// The arrow and name, cut to leave room for the row's button at the right.
void row_first_line(const TransferRow& row, Language language, std::optional<TransferRowAction>& action) {
  const float width = ImGui::GetContentRegionAvail().x;
  std::optional<RowButton> button = row_button(row, language);
  const float button_width =
      button ? ImGui::CalcTextSize(button->label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2 : 0.0f;
  const std::string title = fmt::format("{} {}", row.incoming ? "\xE2\x86\x93" : "\xE2\x86\x91", row.name);
  // The title's width is what the button and one item spacing leave, never below zero: with 300
  // points, a 60-point button and 8 points of spacing, the title is clipped to 232 points.
  const float room = std::max(0.0f, width - button_width - ImGui::GetStyle().ItemSpacing.x);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::PushClipRect(start, ImVec2(start.x + room, start.y + ImGui::GetTextLineHeightWithSpacing()), true);
  ImGui::TextColored(ui::straight(ui::palette::kText), "%s", title.c_str());
  ui::record_last_item(ui::WidgetKind::Label, title);
  ImGui::PopClipRect();
  if (button) {
    // The button goes back to the line's top, flush with the right edge, so it sits on the same
    // line as the clipped title.
    ImGui::SetCursorScreenPos(ImVec2(start.x + width - button_width, start.y));
    const bool clicked = ImGui::SmallButton(button->label.c_str());
    ui::record_last_item(ui::WidgetKind::Button, button->label);
    // Only the Cancel button gets a tooltip with the word, since its label is a glyph rather than
    // text.
    if (button->label == kCancelGlyph && ImGui::IsItemHovered()) {
      ImGui::SetTooltip("%s", std::string(common_text(language, CommonText::Cancel)).c_str());
    }
    if (clicked) action = std::move(button->action);
  }
}

}  // namespace

void transfers_panel_ui(const std::vector<TransferRow>& rows, Language language,
                        std::optional<TransferRowAction>& action) {
  if (rows.empty()) return;
  const float s = ui::theme_scale();
  ImGui::PushItemWidth(kTransferPanelWidth * s);
  size_t shown = 0;
  // Rows are walked from the back, so the newest come first, and the loop stops after
  // kTransferPanelRows of them however many rows there are.
  for (auto it = rows.rbegin(); it != rows.rend() && shown < kTransferPanelRows; ++it, ++shown) {
    const TransferRow& row = *it;
    // The ID is the row's one-based position from the front: with 7 rows the newest gets 7, and
    // the fifth one shown gets 3.
    ImGui::PushID(static_cast<int>(rows.rend() - it));
    row_first_line(row, language, action);
    std::visit(base::Overloaded{
                   [&](const TransferState::InProgress& p) {
                     // A zero total gives an empty bar rather than a division by zero, and the
                     // ratio is capped at 1. With 150 of 600 bytes done, the white bar covers a
                     // quarter of the track.
                     const float fraction =
                         p.total == 0 ? 0.0f
                                      : std::min(1.0f, static_cast<float>(static_cast<double>(p.done) /
                                                                          static_cast<double>(p.total)));
                     const ImVec2 at = ImGui::GetCursorScreenPos();
                     const float w = ImGui::GetContentRegionAvail().x;
                     ImDrawList* dl = ImGui::GetWindowDrawList();
                     dl->AddRectFilled(at, ImVec2(at.x + w, at.y + 4 * s), ui::straight_u32(ui::white_alpha(40)),
                                       2 * s);
                     dl->AddRectFilled(at, ImVec2(at.x + w * fraction, at.y + 4 * s), IM_COL32_WHITE, 2 * s);
                     ImGui::Dummy(ImVec2(w, 4 * s));
                   },
                   [&](const TransferState::Failed& f) { ui::wrapped_label(f.text, ui::palette::kError, ui::TextStyle::Small); },
                   [&](const TransferState::Done&) {
                     ui::label(tr(language, row.incoming ? UiText::TransferReceived : UiText::TransferSent),
                               ui::palette::kWeakText, ui::TextStyle::Small);
                   },
               },
               row.state.value);
    ImGui::Dummy(ImVec2(0, 4 * s));
    ImGui::PopID();
  }
  ImGui::PopItemWidth();
}

std::optional<std::string> send_dropped_files(HostSessionWindow& window, const std::vector<std::filesystem::path>& paths,
                                              Language language, std::chrono::steady_clock::time_point now) {
  // Only the folder list is used below: it names the folders for the banner, while the loop
  // decides for itself what to skip.
  const DroppedPaths dropped = split_dropped_paths(paths);
  // Everything but a folder is offered, in drop order: a path that is no
  // regular file, or can't be looked at, is still the user's file and fails
  // with its own reason below.
  for (const auto& path : paths) {
    std::error_code ec;
    // is_directory with an error code answers false when the path can't be examined, so such a
    // path gets a row and is still offered.
    if (std::filesystem::is_directory(path, ec)) continue;
    std::string name = base::utf8_from_path(path.filename());
    // The row is added before the handle is checked, so with no session handle the file keeps a
    // row but is never sent.
    push_transfer_row(window.transfers, name, now);
    client::SessionHandle* handle = window.handle();
    if (handle == nullptr) continue;
    // A failed send marks the vector's last row as Failed, with the unreadable-file text and the
    // error's own reason.
    if (auto sent = send_file(*handle, path, std::nullopt); !sent) {
      // Not sent at all: a file that can't be read says so, never "too large".
      window.transfers.back().state.value = TransferState::Failed{
          fmt::format("{}: {}", tr(language, UiText::TransferUnreadable), sent.error())};
    }
  }
  if (dropped.folders.empty()) return std::nullopt;
  std::string names;
  // Folder names are joined with commas, so folders a and b give "a, b" in the banner text.
  for (const auto& f : dropped.folders) names += (names.empty() ? "" : ", ") + f;
  return tr_fill(language, UiText::FoldersCantBeSent, {names});
}

void run_transfer_action(HostSessionWindow& window, TransferRowAction action,
                         std::shared_ptr<const std::function<void()>> repaint) {
  const RevealError& error = window.reveal_error;
  std::visit(base::Overloaded{
                 [&](TransferRowAction::Cancel c) {
                   // The result of send is dropped, and with no session handle a Cancel does
                   // nothing.
                   if (auto* h = window.handle()) (void)h->send(client::SessionCommand::CancelTransfer{c.id});
                 },
                 [&](TransferRowAction::Reveal& r) {
                   // The callback reaches the window's error slot through the captured error, not
                   // through the window. A success (no reason) returns early, so only a failure is
                   // stored and followed by a repaint, when a repaint hook was given.
                   platform::reveal_in_file_manager(std::move(r.path), [error, repaint](std::optional<std::string> why) {
                     if (!why) return;
                     *error->lock() = std::move(why);
                     if (repaint) (*repaint)();
                   });
                 },
             },
             action.value);
}

bool host_refuses_files(const HostSessionWindow& window) {
  // Missing details or options count as accepting files. Only a features value that is present
  // with that bit clear refuses them.
  if (!window.host_details || !window.host_details->options) return false;
  const auto value = window.host_details->options->features;
  return value.has_value() && (*value & 0x8) == 0;
}

void transfer_layers(const SessionViewContext& ctx, HostSessionWindow& window, ImVec2 a_min, ImVec2 a_max,
                     std::chrono::steady_clock::time_point now) {
  const RevealError& reveal_error = window.reveal_error;
  const bool open = window.stream_info.has_value() && !window.closed_text;
  if (ctx.shell != nullptr) {
    // Dropped files are taken every frame, so files dropped while the stream hasn't started or the
    // session is closed are discarded, with no row and no banner.
    const std::vector<std::filesystem::path> dropped = ctx.shell->take_dropped_files();
    if (!dropped.empty() && open) {
      if (host_refuses_files(window)) {
        window.banner = Banner{std::string(tr(ctx.language, UiText::FilesNotAccepted)), now};
      } else if (auto folders = send_dropped_files(window, dropped, ctx.language, now)) {
        window.banner = Banner{std::move(*folders), now};
      }
    }
  }
  if (reveal_error) {
    // std::exchange reads the failure and clears it under one lock, so each failure reaches the
    // banner once.
    if (auto why = std::exchange(*reveal_error->lock(), std::nullopt)) {
      window.banner = Banner{fmt::format("{}: {}", tr(ctx.language, UiText::ShowInFolder), *why), now};
    }
  }

  prune_finished_transfers(window.transfers, now);
  if (window.transfers.empty()) return;
  const float s = ui::theme_scale();
  // The pivot (1, 1) anchors the window's bottom-right corner 12 points in from the area's corner.
  // The width adds the two 12-point paddings to the panel width, and a height of 0 lets the window
  // fit its rows.
  ImGui::SetNextWindowPos(ImVec2(a_max.x - 12 * s, a_max.y - 12 * s), ImGuiCond_Always, ImVec2(1, 1));
  ImGui::SetNextWindowSize(ImVec2(kTransferPanelWidth * s + 24 * s, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * s, 12 * s));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::straight(ui::Rgba{28, 28, 30, 235}));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::white_alpha(46)));
  std::optional<TransferRowAction> action;
  if (ImGui::Begin(kTransfersPanelId, nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_NoFocusOnAppearing)) {
    transfers_panel_ui(window.transfers, ctx.language, action);
  }
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  (void)a_min;
  // The action runs only after the window has ended and its styles are popped, so the panel is
  // drawn in full before any state changes.
  if (action) {
    RepaintHook repaint = ctx.shell != nullptr ? ctx.shell->repaint_hook() : nullptr;
    run_transfer_action(window, std::move(*action), std::move(repaint));
  }
}

}  // namespace vt::app
