#pragma once
// A session's health at a glance: the status area at the left of the host
// toolbar (dot, name, one-line summary or "Reconnecting…", the "PC" badge)
// and the lines of the statistics overlay of both session views. The line
// builders are pure; the drawing runs on the window thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/host_session.h"
#include "text/text_tables.h"
#include "views/session_toolbar.h"
#include "views/view_context.h"
#include "vt/media/picture.h"
#include "vt/rfb/events.h"
#include "vt/ui/widgets.h"

namespace vt::app {

// The decoder and chroma of a picture: "NVDEC 4:4:4", "software 4:2:0".
std::string decoder_text(const media::DisplayFrame& picture);

// The status dot's state: 3 ended, 1 stalled or no stream yet, else 0.
int host_status_dot_state(const HostSessionWindow& window);

// The summary pill: frame rate, data rate and latency from the statistics,
// the decoder of the newest picture; "Connecting…" when there is neither.
std::string host_summary_text(Language language, const std::optional<client::SessionEvent::Stats>& stats,
                              const media::DisplayFrame* picture);

// The toolbar's status text: "Disconnected" once the session ended (as the
// panel below says), "Reconnecting…" while stalled, else the summary.
std::string host_status_text(Language language, const HostSessionWindow& window, const media::DisplayFrame* picture);

// Whether the host view shows its statistics overlay: switched on, streaming
// and not ended.
bool host_stats_shown(const HostSessionWindow& window);

// The host statistics lines. `decode_us` is the runner's decode-time average;
// `audio` the sound output as the view is given it.
std::vector<std::string> host_stats_lines(Language language, const HostSessionWindow& window,
                                          const media::DisplayFrame* picture, uint64_t decode_us,
                                          const AudioState& audio);

// The VNC statistics lines; none before the first statistics.
std::vector<std::string> vnc_stats_lines(Language language, const std::optional<rfb::RfbStats>& stats);

// One monospace label per line, in order.
void stats_lines_ui(std::span<const std::string> lines);

// The statistics box: a framed foreground area with the GUI id `id` whose
// top-right corner lies 12 points inside (`right`, `top`), the picture area's
// top-right corner, holding `lines`. No lines: nothing is shown.
void stats_overlay(const char* id, float top, float right, std::span<const std::string> lines);

// The status area at the left of a toolbar row: the status dot, the
// session's name, its status (a pill, or a weak label when `plain_status`)
// and a badge; what does not fit before `right` (where the controls begin)
// goes, first the badge, then the status, and the name is shortened last.
struct ToolbarStatus {
  ui::Dot dot = ui::Dot::InProgress;
  std::string name;
  std::string status;
  bool plain_status = false;
  std::optional<std::string_view> badge;
};
void toolbar_status_ui(const ToolbarRow& row, float right, const ToolbarStatus& status);

// The host toolbar's row: the status area from the left, the controls of
// `host_session_toolbar_ui` from the right. `picture` is the newest decoded
// picture (none before the first).
void host_session_status_ui(const ToolbarFrame& frame, const HostSessionWindow& window,
                            const media::DisplayFrame* picture, ViewTransform& transform,
                            std::optional<SessionViewAction>& action);

}  // namespace vt::app
