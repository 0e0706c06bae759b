// The token reply of the Tailscale API from arbitrary bytes: a token with a
// lifetime that a clock can hold, or an error with a position, never a crash.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/discovery/tailscale_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto token = vt::discovery::parse_token_response(bytes);
  if (!token) {
    if (token.error().message.empty()) std::abort();
    return 0;
  }
  auto lifetime = vt::discovery::token_lifetime(token->expires_in);
  if (!(lifetime.count() >= 60.0)) std::abort();
  auto now = std::chrono::steady_clock::now();
  if (now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime) <= now) std::abort();
  return 0;
}
