#include "vt/base/log.h"

#include <cstdio>
#include <mutex>

namespace vt::base {

void log_line(std::string_view text) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fprintf(stderr, "Vantrel: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace vt::base
