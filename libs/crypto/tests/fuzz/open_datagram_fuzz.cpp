// Opening sealed bodies: never crashes, never accepts what it should not.
//
// The first input byte picks a mode; the rest is:
//   0: a body from the network, opened under a fixed key with a new window and
//      with a window that has accepted counters 1000 and 1001;
//   1: a plaintext, sealed and opened (must round-trip once, then be refused,
//      and be refused with any one byte flipped);
//   2: a list of 8-byte counters, each sealed and opened in turn, checked
//      against a plain model: a counter is accepted when it is not 0 and is
//      above the highest so far, or no more than 4095 below it and not yet
//      accepted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>

#include "vt/crypto/seal.h"

namespace {

vt::crypto::Key32 fuzz_key() {
  vt::crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::span<const uint8_t> body_of(const vt::proto::Bytes& datagram) { return std::span(datagram).subspan(4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt::crypto;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      ReceiveState fresh{fuzz_key(), {}};
      auto plain = open_datagram(fresh, rest);
      if (plain) check(plain->size() + kMinSealedBody == rest.size() && fresh.window.highest().has_value());
      if (!plain) check(!fresh.window.highest().has_value());

      ReceiveState used{fuzz_key(), {}};
      const uint8_t empty[1] = {0};
      check(open_datagram(used, body_of(seal_datagram(fuzz_key(), 1000, std::span(empty, 0)))).has_value());
      check(open_datagram(used, body_of(seal_datagram(fuzz_key(), 1001, std::span(empty, 0)))).has_value());
      auto again = open_datagram(used, rest);
      if (!again) check(used.window.highest() == 1001u);
      break;
    }
    case 1: {
      ReceiveState rx{fuzz_key(), {}};
      const uint64_t counter = 1 + (size % 7);
      const auto datagram = seal_datagram(fuzz_key(), counter, rest);
      check(datagram.size() == rest.size() + kSealOverhead);
      auto plain = open_datagram(rx, body_of(datagram));
      check(plain && std::equal(plain->begin(), plain->end(), rest.begin(), rest.end()));
      check(!open_datagram(rx, body_of(datagram)));
      ReceiveState other{fuzz_key(), {}};
      auto tampered = datagram;
      tampered[4 + (size * 13) % (tampered.size() - 4)] ^= static_cast<uint8_t>(1 + data[0] % 255);
      check(!open_datagram(other, body_of(tampered)));
      check(!other.window.highest());
      break;
    }
    default: {
      ReceiveState rx{fuzz_key(), {}};
      std::set<uint64_t> accepted;
      std::optional<uint64_t> highest;
      for (std::size_t off = 0; off + 8 <= rest.size() && off < 8 * 256; off += 8) {
        uint64_t c = 0;
        for (std::size_t i = 0; i < 8; ++i) c = (c << 8) | rest[off + i];
        const bool expect = c != 0 && (!highest || c > *highest ||
                                       (*highest - c <= 4095 && accepted.count(c) == 0));
        const uint8_t tag[1] = {static_cast<uint8_t>(c)};
        const bool got = c != 0 && open_datagram(rx, body_of(seal_datagram(fuzz_key(), c, tag))).has_value();
        check(got == expect);
        if (got) {
          accepted.insert(c);
          if (!highest || c > *highest) highest = c;
        }
        check(rx.window.highest() == highest);
      }
      break;
    }
  }
  return 0;
}
