/*
 * Gives the windowless modes a saturating deadline and a quoted form of text for their console
 * lines.
 */
#include "console_text.h"

#include <fmt/format.h>

namespace vt::app {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(Clock::time_point now, uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // room is how many whole seconds fit before the latest time point. A request of UINT64_MAX
  // seconds therefore becomes max() and never an overflowed addition.
  if (room < 0 || seconds >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vt::app
