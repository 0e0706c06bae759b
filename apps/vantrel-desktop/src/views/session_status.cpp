#include "views/session_status.h"

#include <cmath>
#include <fmt/format.h>

#include <imgui.h>

#include "vt/base/overloaded.h"
#include "vt/media/decoder.h"
#include "vt/ui/palette.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr std::string_view kSummarySeparator = "  \u00B7  ";
constexpr std::string_view kPcBadge = "PC";

std::string whole(double v) { return fmt::format("{:.0f}", v); }
std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

// Lays the status items out left to right, each centred in the row's height.
class LeftToRight {
 public:
  explicit LeftToRight(const ToolbarRow& row) : row_(row), x_(row.left), gap_(ImGui::GetStyle().ItemSpacing.x) {}
  ImVec2 place(ImVec2 size) {
    const ImVec2 at(x_, row_.top + std::floor((row_.height - size.y) * 0.5f));
    ImGui::SetCursorScreenPos(at);
    x_ += size.x + gap_;
    return at;
  }

 private:
  ToolbarRow row_;
  float x_;
  float gap_;
};

ImVec2 text_size(std::string_view text, ui::TextStyle style) {
  ImGui::PushFont(ui::font(style));
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  return size;
}

// A pill placed by `layout`.
void pill(LeftToRight& layout, std::string_view text) {
  layout.place(ui::pill_size(text));
  ui::pill(text);
}

}  // namespace

std::string decoder_text(const media::DisplayFrame& picture) {
  return fmt::format("{} {}", media::display_name(picture.backend), picture.chroma444 ? "4:4:4" : "4:2:0");
}

int host_status_dot_state(const HostSessionWindow& window) {
  if (window.closed_text) return static_cast<int>(ui::Dot::Error);
  if (window.stalled || !window.stream_info) return static_cast<int>(ui::Dot::InProgress);
  return static_cast<int>(ui::Dot::On);
}

std::string host_summary_text(Language language, const std::optional<client::SessionEvent::Stats>& stats,
                              const media::DisplayFrame* picture) {
  std::vector<std::string> parts;
  if (stats) {
    parts.push_back(whole(stats->fps) + " fps");
    parts.push_back(one_decimal(stats->mbps) + " Mbit/s");
    if (stats->latency_ms) parts.push_back(whole(*stats->latency_ms) + " ms");
  }
  if (picture != nullptr) parts.push_back(decoder_text(*picture));
  if (parts.empty()) return std::string(common_text(language, CommonText::Connecting));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kSummarySeparator;
    out += p;
  }
  return out;
}

std::string host_status_text(Language language, const HostSessionWindow& window, const media::DisplayFrame* picture) {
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
  if (const auto& st = window.stats) {
    lines.push_back(tr_fill(language, UiText::StatsFpsMbits, {whole(st->fps), one_decimal(st->mbps)}));
    if (st->latency_ms) lines.push_back(tr_fill(language, UiText::StatsNetworkLatency, {whole(*st->latency_ms)}));
    if (st->rtt_ms) lines.push_back(tr_fill(language, UiText::StatsRoundTrip, {whole(*st->rtt_ms)}));
    lines.push_back(tr_fill(language, UiText::StatsFramesLost,
                            {std::to_string(st->frames_dropped), std::to_string(st->fragments_rebuilt),
                             std::to_string(st->fragments_requested)}));
    lines.push_back(tr_fill(language, UiText::StatsHostBitrate, {std::to_string(st->host_kbps)}));
  }
  if (picture != nullptr) {
    lines.push_back(tr_fill(language, UiText::StatsDecoder,
                            {decoder_text(*picture), one_decimal(static_cast<double>(decode_us) / 1000.0)}));
    const uint64_t stream_w = window.stream_info ? window.stream_info->width : picture->width;
    const uint64_t stream_h = window.stream_info ? window.stream_info->height : picture->height;
    lines.push_back(tr_fill(language, UiText::StatsPicture,
                            {std::to_string(picture->width), std::to_string(picture->height),
                             std::to_string(stream_w), std::to_string(stream_h)}));
  }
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

std::vector<std::string> vnc_stats_lines(Language language, const std::optional<rfb::RfbStats>& stats) {
  std::vector<std::string> lines;
  if (!stats) return lines;
  lines.push_back(tr_fill(language, UiText::StatsFpsMbits,
                          {whole(stats->updates_per_second), one_decimal(stats->mbit_per_second)}));
  const std::string w = std::to_string(stats->width), h = std::to_string(stats->height);
  lines.push_back(tr_fill(language, UiText::StatsPicture, {w, h, w, h}));
  lines.push_back(tr_fill(language, UiText::StatsDecoder, {"RFB", one_decimal(stats->decode_ms)}));
  if (!stats->encodings_seen.empty()) {
    std::string names;
    for (const auto& e : stats->encodings_seen) {
      if (!names.empty()) names += ", ";
      names += e;
    }
    lines.push_back(tr_fill(language, UiText::StatsEncodings, {names}));
  }
  lines.emplace_back(tr(language, stats->sixteen_bit ? UiText::Colour16Bit : UiText::FullColour));
  return lines;
}

void stats_lines_ui(std::span<const std::string> lines) {
  for (const auto& line : lines) ui::label(line, ui::palette::kText, ui::TextStyle::Monospace);
}

void stats_overlay(const char* id, float top, float right, std::span<const std::string> lines) {
  if (lines.empty()) return;
  const float s = ui::theme_scale();
  ImGui::SetNextWindowPos(ImVec2(right - 12.0f * s, top + 12.0f * s), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f * s, 8.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2.0f * s));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::straight(ui::palette::kWindow));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::palette::kLine46));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs |
                                      ImGuiWindowFlags_NoNav;
  if (ImGui::Begin(id, nullptr, kFlags)) stats_lines_ui(lines);
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(5);
}

void toolbar_status_ui(const ToolbarRow& row, float right, const ToolbarStatus& status) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  ImGui::PushClipRect(ImVec2(row.left, row.top), ImVec2(std::max(row.left, right - gap), row.top + row.height), true);
  // What does not fit goes: first the badge, then the status; the name is
  // shortened last.
  const float s = ui::theme_scale();
  const float avail = right - gap - row.left;
  const float dot = 10.0f * s;
  const float status_w =
      status.plain_status ? text_size(status.status, ui::TextStyle::Body).x : ui::pill_size(status.status).x;
  const float name_w = text_size(status.name, ui::TextStyle::Body).x;
  const float base = dot + gap + name_w;
  const bool show_status = base + gap + status_w <= avail;
  const bool show_badge =
      status.badge && show_status && base + gap + status_w + gap + ui::pill_size(*status.badge).x <= avail;
  ImFont* body = ui::font(ui::TextStyle::Body);
  const std::string name = ui::elide(status.name, body, body->FontSize, avail - dot - gap);

  LeftToRight layout(row);
  layout.place(ImVec2(dot, dot));
  ui::status_dot(status.dot);
  layout.place(text_size(name, ui::TextStyle::Body));
  ui::label(name, ui::palette::kText);
  if (show_status && status.plain_status) {
    layout.place(text_size(status.status, ui::TextStyle::Body));
    ui::label(status.status, ui::palette::kWeakText);
  } else if (show_status) {
    pill(layout, status.status);
  }
  if (show_badge) pill(layout, *status.badge);
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(ImVec2(row.left, row.top));
  ImGui::Dummy(ImVec2(row.right - row.left, row.height));
}

void host_session_status_ui(const ToolbarFrame& frame, const HostSessionWindow& window,
                            const media::DisplayFrame* picture, ViewTransform& transform,
                            std::optional<SessionViewAction>& action) {
  const ToolbarRow row = ToolbarRow::at_cursor();
  // The controls first, from the right: the status area is cut where they begin.
  std::optional<SessionMenuState> menu;
  std::optional<PictureSize> size;
  if (window.stream_info) {
    menu = host_menu_state(window);
    size = PictureSize{window.stream_info->width, window.stream_info->height};
  }
  const float controls_left = session_toolbar_ui(row, frame, menu ? &*menu : nullptr, size, transform, action);
  ToolbarStatus status;
  status.dot = static_cast<ui::Dot>(host_status_dot_state(window));
  status.name = window.address_text;
  status.plain_status = window.stalled && !window.closed_text;
  status.status = host_status_text(frame.language, window, picture);
  if (store::runs_windows(client::reported_platform(window.host_details), std::nullopt)) status.badge = kPcBadge;
  toolbar_status_ui(row, controls_left, status);
}

}  // namespace vt::app
