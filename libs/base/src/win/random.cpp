// The system's random bytes on Windows: its preferred generator (what
// RtlGenRandom and CryptGenRandom draw on).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "vt/base/random.h"

namespace vt::base {

bool fill_random(std::span<uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace vt::base
