// The system's random bytes on Linux: getrandom.
#include <sys/random.h>

#include <cerrno>

#include "vt/base/random.h"

namespace vt::base {

bool fill_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vt::base
