#include "vt/base/log.h"

#include "vt/base/utf8.h"

#include <cstdio>
#include <mutex>

namespace vt::base {

// Diagnostics often carry names and texts that came from the network: no
// control or bidirectional formatting character of theirs reaches the terminal.
void log_line(std::string_view text) {
  const std::string safe = console_text(text);
  static std::mutex m;
  std::lock_guard lock(m);
  std::fprintf(stderr, "Vantrel: %.*s\n", static_cast<int>(safe.size()), safe.data());
  std::fflush(stderr);
}

}  // namespace vt::base
