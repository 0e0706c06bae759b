#pragma once
// Diagnostics of background work: one line on standard error with the prefix
// "Vantrel: ". There is no log file.
#include <fmt/core.h>

#include <string_view>

namespace vt::base {

void log_line(std::string_view text);

template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vt::base
