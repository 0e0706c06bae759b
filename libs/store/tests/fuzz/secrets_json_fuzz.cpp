// The secrets' plain form reader takes any bytes; whatever it accepts is
// written compactly and read back as the same map.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/store/secret_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = vt::store::secrets_from_json(std::span<const uint8_t>(data, size));
  if (!read) return 0;
  auto again = vt::store::secrets_from_json(vt::store::secrets_to_json(*read));
  if (!again || *again != *read) std::abort();
  return 0;
}
