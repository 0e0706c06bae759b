// Control message decoding over arbitrary plaintexts. A decoded message
// re-encodes to a message that decodes again, and one more round changes
// nothing (the first round may cut texts and lists to their limits).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/proto/messages.h"

using namespace vt::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m1 = decode_message(std::span<const uint8_t>(data, size));
  if (!m1) return 0;
  if (size < 4 || message_type(*m1) != data[3]) std::abort();
  auto m2 = decode_message(encode_message(*m1));
  if (!m2) std::abort();
  auto m3 = decode_message(encode_message(*m2));
  if (!m3 || !(*m3 == *m2)) std::abort();
  return 0;
}
