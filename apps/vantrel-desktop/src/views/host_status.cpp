/*
 * Builds the host toolbar's status pieces and the statistics overlay's lines from a
 * `HostSessionWindow`, the newest decoded picture and the audio state. `host_session_status_ui`
 * first draws the session controls through `session_toolbar_ui`, which returns the left edge they
 * took. It then fills the status area up to that edge. The session menu and the picture size given
 * to the controls exist only once stream info has arrived. The pill and the overlay format numbers
 * with the same two helpers, so they round alike.
 */
#include "views/host_status.h"

#include <fmt/format.h>

#include "views/session_status.h"
#include "vt/base/overloaded.h"
#include "vt/media/decoder.h"
#include "vt/store/targets.h"

namespace vt::app {
namespace {

// A middle dot with two spaces on each side separates the summary's parts.
constexpr std::string_view kSummarySeparator = "  \u00B7  ";
constexpr std::string_view kPcBadge = "PC";

// Fixed formatting rounds: 59.6 fps shows "60", and 12.34 Mbit/s shows "12.3".
std::string whole(double v) { return fmt::format("{:.0f}", v); }
std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

std::string decoder_text(const media::DisplayFrame& picture) {
  return fmt::format("{} {}", media::display_name(picture.backend), picture.chroma444 ? "4:4:4" : "4:2:0");
}

// Order matters: an ended session shows the error dot even while stalled, and a stall outranks a
// stream that has already started.
int host_status_dot_state(const HostSessionWindow& window) {
  if (window.closed_text) return static_cast<int>(ui::Dot::Error);
  if (window.stalled || !window.stream_info) return static_cast<int>(ui::Dot::InProgress);
  return static_cast<int>(ui::Dot::On);
}

std::string host_summary_text(Language language, const std::optional<client::SessionEvent::Stats>& stats,
                              const media::DisplayFrame* picture) {
  // The parts that are present are joined in order. Stats of 60 fps and 12.34 Mbit/s with no
  // latency and no picture read "60 fps · 12.3 Mbit/s".
  std::vector<std::string> parts;
  if (stats) {
    parts.push_back(whole(stats->fps) + " fps");
    parts.push_back(one_decimal(stats->mbps) + " Mbit/s");
    if (stats->latency_ms) parts.push_back(whole(*stats->latency_ms) + " ms");
  }
  if (picture != nullptr) parts.push_back(decoder_text(*picture));
  // There are neither statistics nor a picture yet.
  if (parts.empty()) return std::string(common_text(language, CommonText::Connecting));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kSummarySeparator;
    out += p;
  }
  return out;
}

std::string host_status_text(Language language, const HostSessionWindow& window, const media::DisplayFrame* picture) {
  // Checked before the stall, so an ended session never shows "Reconnecting…".
  if (window.closed_text) return std::string(tr(language, UiText::Disconnected));
  if (window.stalled) return std::string(common_text(language, CommonText::Reconnecting));
  return host_summary_text(language, window.stats, picture);
}

bool host_stats_shown(const HostSessionWindow& window) {
  return window.show_statistics && window.stream_info && !window.closed_text;
}

std::vector<std::string> host_stats_lines(Language language, const HostSessionWindow& window,
                                          const media::DisplayFrame* picture, uint64_t decode_us,
                                          const AudioState& audio) {
  std::vector<std::string> lines;
  // Without statistics the lines start at the decoder line. With no statistics, no picture and no
  // sound line, the result is empty.
  if (const auto& st = window.stats) {
    lines.push_back(tr_fill(language, UiText::StatsFpsMbits, {whole(st->fps), one_decimal(st->mbps)}));
    if (st->latency_ms) lines.push_back(tr_fill(language, UiText::StatsNetworkLatency, {whole(*st->latency_ms)}));
    if (st->rtt_ms) lines.push_back(tr_fill(language, UiText::StatsRoundTrip, {whole(*st->rtt_ms)}));
    // The three counters fill the key's placeholders in this order: dropped frames, rebuilt
    // fragments, requested fragments.
    lines.push_back(tr_fill(language, UiText::StatsFramesLost,
                            {std::to_string(st->frames_dropped), std::to_string(st->fragments_rebuilt),
                             std::to_string(st->fragments_requested)}));
    lines.push_back(tr_fill(language, UiText::StatsHostBitrate, {std::to_string(st->host_kbps)}));
  }
  if (picture != nullptr) {
    // `decode_us` is shown in milliseconds to one decimal, so 1,500 µs reads "1.5".
    lines.push_back(tr_fill(language, UiText::StatsDecoder,
                            {decoder_text(*picture), one_decimal(static_cast<double>(decode_us) / 1000.0)}));
    // Without stream info the stream size falls back to the picture's own size, so both pairs
    // match.
    const uint64_t stream_w = window.stream_info ? window.stream_info->width : picture->width;
    const uint64_t stream_h = window.stream_info ? window.stream_info->height : picture->height;
    lines.push_back(tr_fill(language, UiText::StatsPicture,
                            {std::to_string(picture->width), std::to_string(picture->height),
                             std::to_string(stream_w), std::to_string(stream_h)}));
  }
  // The sound line appears only while sound is on and `audio` holds a value. It shows either the
  // output's error text or the milliseconds queued.
  if (window.sound_on && audio) {
    std::visit(base::Overloaded{
                   [&](const std::string& error) {
                     lines.push_back(std::string(tr(language, UiText::NoSoundOutput)) + ": " + error);
                   },
                   [&](uint32_t queued_ms) {
                     lines.push_back(tr_fill(language, UiText::StatsSoundBuffer, {std::to_string(queued_ms)}));
                   },
               },
               *audio);
  }
  return lines;
}

SessionMenuState host_menu_state(const HostSessionWindow& window) {
  SessionMenuState s;
  s.displays = window.displays;
  // Points into the window's host details. It is null when no details or no options were received,
  // and then the platform and features keep the values `SessionMenuState` starts with.
  const proto::HostDetailsOptions* options =
      window.host_details && window.host_details->options ? &*window.host_details->options : nullptr;
  if (options != nullptr) {
    s.platform = options->platform;
    // Only the low eight bits of the reported features are kept.
    if (options->features) s.features = static_cast<uint8_t>(*options->features & 0xFF);
  }
  s.current_display = window.current_display;
  // Judged from the options' platform only. The toolbar badge below uses
  // `client::reported_platform` instead.
  s.is_pc = store::runs_windows(s.platform, std::nullopt);
  s.privacy = window.privacy_mode;
  s.sound = window.sound_on;
  s.sync_clipboard = window.sync_clipboard;
  s.statistics = window.show_statistics;
  return s;
}

void host_session_status_ui(const ToolbarFrame& frame, const HostSessionWindow& window,
                            const media::DisplayFrame* picture, ViewTransform& transform,
                            std::optional<SessionViewAction>& action) {
  // One row, taken at the current cursor, is shared by the controls and the status area so that
  // both line up.
  const ToolbarRow row = ToolbarRow::at_cursor();
  // The controls first, from the right: the status area is cut where they begin.
  std::optional<SessionMenuState> menu;
  std::optional<PictureSize> size;
  // Before stream info the controls get no session menu and no picture size.
  if (window.stream_info) {
    menu = host_menu_state(window);
    size = PictureSize{window.stream_info->width, window.stream_info->height};
  }
  const float controls_left = session_toolbar_ui(row, frame, menu ? &*menu : nullptr, size, transform, action);
  ToolbarStatus status;
  status.dot = static_cast<ui::Dot>(host_status_dot_state(window));
  status.name = window.address_text;
  // The status is marked plain only while the session is stalled and has not ended.
  status.plain_status = window.stalled && !window.closed_text;
  status.status = host_status_text(frame.language, window, picture);
  // The "PC" badge follows the platform the host reported, when it runs Windows.
  if (store::runs_windows(client::reported_platform(window.host_details), std::nullopt)) status.badge = kPcBadge;
  toolbar_status_ui(row, controls_left, status);
}

}  // namespace vt::app
