// RfbSession::feed on arbitrary server bytes after ServerInit (or, when the
// input starts with a version banner, from the very first byte).
//
// First byte: bit 0 picks 16-bit pixels; the next bytes are the stream. The
// stream is fed whole and again cut at a point derived from the input; both
// runs must end in the same state (resumable parsing), and the framebuffer
// must stay consistent. (Bells in a row that were not yet taken ring once, so
// where the cut falls decides how many of them ring: the runs agree on
// whether any rang. A stream that fails ends its session, whose picture is
// then thrown away: how much of a broken rectangle was drawn before the
// fault showed may depend on the cut, so only pictures of streams that
// succeeded are compared.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "vt/rfb/config.h"
#include "vt/rfb/session.h"

namespace {

using vt::rfb::RfbSession;

std::vector<uint8_t> handshake() {
  // 3.8, security None, ServerInit 64 x 48, name "f".
  std::vector<uint8_t> b = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1, 0, 0, 0, 0,
                            0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                            0, 0, 0, 1, 'f'};
  return b;
}

struct Result {
  bool ok = true;
  std::vector<uint8_t> output;
  std::vector<uint32_t> pixels;
  uint64_t updates = 0;
  std::size_t events = 0;  // other than Bells
  bool rang = false;
};

Result run(bool sixteen_bit, std::span<const uint8_t> stream, std::size_t cut) {
  // A password but no user name: VNC Authentication is reachable, Apple Remote
  // Desktop stops at its credentials check (its Diffie-Hellman with 1024-byte
  // keys takes seconds by design and is covered by the unit tests).
  RfbSession s(vt::rfb::RfbSessionSettings{"", "password", vt::rfb::default_encodings(), true, sixteen_bit});
  Result r;
  auto feed = [&](std::span<const uint8_t> part) {
    if (!r.ok || part.empty()) return;
    if (!s.feed(part)) r.ok = false;
    auto out = s.take_output();
    r.output.insert(r.output.end(), out.begin(), out.end());
    while (auto e = s.pop_event()) {
      if (std::holds_alternative<vt::rfb::RfbSessionEvent::Bell>(e->value)) {
        r.rang = true;
      } else {
        ++r.events;
      }
    }
    // The owner's input operations must be safe whatever state the stream left.
    s.queue_pointer(100000, -3, 1);
    s.set_region(vt::rfb::PixelRect{1, 1, 0xFFFFFFFFu, 2});
    s.set_region(std::nullopt);
    s.take_output();
  };
  feed(stream.first(cut));
  feed(stream.subspan(cut));
  r.updates = s.update_counter();
  auto fb = s.framebuffer()->lock();
  if (fb->pixels().size() != std::size_t{fb->width()} * fb->height()) std::abort();
  for (const auto& d : fb->damage())
    if (d.width == 0 || d.height == 0 || uint64_t{d.x} + d.width > fb->width() || uint64_t{d.y} + d.height > fb->height())
      std::abort();
  if (fb->pixels().size() <= 64 * 1024) {
    for (uint32_t p : fb->pixels())
      if ((p >> 24) != 0xFF) std::abort();
    r.pixels.assign(fb->pixels().begin(), fb->pixels().end());
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool sixteen_bit = data[0] & 1;
  std::vector<uint8_t> stream;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (rest.size() < 8 || std::memcmp(rest.data(), "RFB 003.", 8) != 0) stream = handshake();
  stream.insert(stream.end(), rest.begin(), rest.end());

  Result whole = run(sixteen_bit, stream, stream.size());
  const std::size_t cut = stream.size() / 2 + (size > 2 ? data[1] % 17 : 0);
  Result split = run(sixteen_bit, stream, std::min(cut, stream.size()));
  if (whole.ok != split.ok || whole.updates != split.updates || whole.events != split.events ||
      whole.rang != split.rang || (whole.ok && whole.pixels != split.pixels))
    std::abort();
  return 0;
}
