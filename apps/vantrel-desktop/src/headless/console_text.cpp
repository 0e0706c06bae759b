/*
 * Gives the windowless modes their time limit and passes all outside text through the base
 * library's console escaping.
 */
#include "headless/console_text.h"

#include "vt/base/utf8.h"

namespace vt::app {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(Clock::time_point now, uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // Saturates: when the requested seconds don't fit before the latest time point, the result is
  // max() and no overflow occurs.
  if (room < 0 || seconds >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string debug_quoted(std::string_view text) { return base::console_quoted(text); }

std::string outside_text(std::string_view text) { return base::console_text(text); }

}  // namespace vt::app
