#include "vt/base/log.h"

#include "vt/base/console_out.h"
#include "vt/base/utf8.h"

#include <string>

#include <cstdio>
#include <mutex>

namespace vt::base {

// Diagnostics often carry names and texts that came from the network: no
// control or bidirectional formatting character of theirs reaches the terminal.
void log_line(std::string_view text) {
  const std::string line = "Vantrel: " + console_text(text) + "\n";
  static std::mutex m;
  std::lock_guard lock(m);
  (void)write_text(stderr, line);
  std::fflush(stderr);
}

}  // namespace vt::base
