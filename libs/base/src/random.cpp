#include "vt/base/random.h"

#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

namespace vt::base {

bool fill_random(std::span<uint8_t> out) {
#ifdef _WIN32
  // The system's preferred generator (what RtlGenRandom and CryptGenRandom draw on).
  for (std::size_t done = 0; done < out.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += chunk;
  }
  return true;
#else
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
#endif
}

std::optional<std::array<uint8_t, 4>> random_bytes4() {
  std::array<uint8_t, 4> b{};
  if (!fill_random(b)) return std::nullopt;
  return b;
}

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
