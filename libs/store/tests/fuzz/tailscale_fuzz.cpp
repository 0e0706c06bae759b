// Tailscale replies and stored credentials on arbitrary bytes: never crash;
// an accepted credential writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/store/tailscale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto devices = vt::store::parse_devices_response(text, 1700000000)) {
    for (const auto& d : *devices) {
      (void)vt::store::computer_from_device(d);
      (void)vt::store::device_keys(d);
    }
  }
  if (auto credential = vt::store::credential_from_json(text)) {
    auto again = vt::store::credential_from_json(vt::store::credential_to_json(*credential));
    if (!again || !(*again == *credential)) std::abort();
  }
  (void)vt::store::parse_timestamp_seconds(text);
  return 0;
}
