// Lenient UTF-8 decoding of arbitrary bytes always yields valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "vt/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vt::base::utf8_lossy(std::span<const uint8_t>(data, size));
  if (!vt::base::utf8_valid(text)) std::abort();
  if (size > 0 && text.size() < size) std::abort();  // each byte gives at least one byte
  return 0;
}
