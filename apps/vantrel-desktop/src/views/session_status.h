#pragma once
// What both session toolbars show of a session's health: the status area at
// the left of a toolbar row (dot, name, status, badge) and the statistics
// overlay with its lines. Each protocol fills them from its own record
// (views/host_status.h, views/vnc_view.h). Window thread only.
#include <optional>
#include <span>
#include <string>

#include "views/session_toolbar.h"
#include "vt/ui/widgets.h"

namespace vt::app {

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

}  // namespace vt::app
