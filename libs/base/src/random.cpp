// The random source's shared part; `fill_random` is the system's
// (linux/random.cpp, win/random.cpp).
#include "vt/base/random.h"

#include <unistd.h>

namespace vt::base {

// Empty when the system source fails, so the caller chooses its own fallback.
std::optional<std::array<uint8_t, 4>> random_bytes4() {
  std::array<uint8_t, 4> b{};
  if (!fill_random(b)) return std::nullopt;
  return b;
}

// The bytes are read big-endian; without them the process id XORed with a fixed mask is used. The
// result lies in 1..0x7FFFFFFF: raw 0xFFFFFFFF gives remainder 1, so 2.
uint32_t counter_start_from(std::optional<std::array<uint8_t, 4>> bytes, uint32_t process_id) {
  uint32_t raw = 0;
  if (bytes) {
    raw = (uint32_t{(*bytes)[0]} << 24) | (uint32_t{(*bytes)[1]} << 16) | (uint32_t{(*bytes)[2]} << 8) |
          uint32_t{(*bytes)[3]};
  } else {
    raw = process_id ^ 0x5A5A5A5Au;
  }
  return raw % 0x7FFFFFFFu + 1;
}

uint32_t random_counter_start() {
  return counter_start_from(random_bytes4(), static_cast<uint32_t>(getpid()));
}

}  // namespace vt::base
