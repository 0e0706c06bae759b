// Handshake packet decoding of arbitrary datagrams: never crashes, and what it
// accepts re-encodes to a packet that decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/proto/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = vt::proto::decode_handshake_packet(std::span<const uint8_t>(data, size));
  if (!packet) return 0;
  auto again = vt::proto::decode_handshake_packet(vt::proto::encode_handshake_packet(*packet));
  if (!again) std::abort();
  // A device name longer than the limit is cut on re-encoding; everything else is stable.
  if (auto* hello = std::get_if<vt::proto::Hello>(&*packet)) {
    if (hello->device_name.size() <= vt::proto::kDeviceNameLimit && !(*again == *packet)) std::abort();
  } else if (!(*again == *packet)) {
    std::abort();
  }
  return 0;
}
