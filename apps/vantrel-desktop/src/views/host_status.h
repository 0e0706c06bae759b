#pragma once
// A host session's health at a glance: the status area of the host toolbar
// (dot, name, one-line summary or "Reconnecting…", the "PC" badge), its
// session menu's contents and the lines of its statistics overlay. The line
// builders are pure; the drawing runs on the window thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/host_session.h"
#include "text/text_tables.h"
#include "views/session_menu.h"
#include "views/session_toolbar.h"
#include "views/view_context.h"
#include "vt/media/picture.h"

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

// The session menu's contents for a host session window.
SessionMenuState host_menu_state(const HostSessionWindow& window);

// The host toolbar's row: the status area from the left, the session
// controls (`session_toolbar_ui`) from the right. `picture` is the newest decoded
// picture (none before the first).
void host_session_status_ui(const ToolbarFrame& frame, const HostSessionWindow& window,
                            const media::DisplayFrame* picture, ViewTransform& transform,
                            std::optional<SessionViewAction>& action);

}  // namespace vt::app
