// The frame and cursor assemblers driven by arbitrary datagrams, clock steps and
// chunks. Whatever arrives, frames leave in id order, the limits hold, and every
// handed-out frame builds into a `VideoFrame`.
//
// Input: a list of operations; the low two bits of each operation byte choose:
//   0  a fragment: uint16 length, then that many bytes after the envelope (decoded
//      as on the wire; undecodable ones are skipped)
//   1  the clock moves on by the next byte in milliseconds; expire, requests, deadline
//   2  a cursor chunk: id, index, count (one byte each), uint16 length, bytes
//   3  the round trip becomes the next byte in milliseconds
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "vt/client/assembler.h"
#include "vt/client/cursor_assembler.h"
#include "vt/client/video_frame.h"

using namespace vt;

namespace {

struct Input {
  std::span<const uint8_t> in;
  std::size_t at = 0;
  std::optional<uint8_t> u8() {
    if (at >= in.size()) return std::nullopt;
    return in[at++];
  }
  std::optional<uint16_t> u16() {
    auto a = u8();
    auto b = u8();
    if (!a || !b) return std::nullopt;
    return static_cast<uint16_t>(*a << 8 | *b);
  }
  std::span<const uint8_t> take(std::size_t n) {
    n = std::min(n, in.size() - at);
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{std::span<const uint8_t>(data, size)};
  client::Assembler a;
  client::CursorAssembler cursors;
  int64_t now_ns = 1'000'000'000;
  std::optional<uint32_t> last_out;

  auto take = [&](std::vector<proto::MediaPayload> out) {
    for (const auto& p : out) {
      if (last_out) check(static_cast<int32_t>(p.frame_id - *last_out) > 0);
      last_out = p.frame_id;
      const auto frame = client::build_video_frame(p, std::nullopt);
      check(!frame.units.empty() && frame.frame_id == p.frame_id);
    }
    check(a.pending_frames() <= client::AssemblerLimits::max_pending_frames);
    check(a.missing_frames() <= client::AssemblerLimits::max_missing_frames);
    check(a.held_bytes() <= client::AssemblerLimits::max_held_bytes);
    check(a.held_fragments() <= client::AssemblerLimits::max_held_fragments);
    check(a.nack_factor() >= 1.0 && a.nack_factor() <= 4.0);
  };

  while (auto op = input.u8()) {
    const base::SessionTime now{now_ns};
    switch (*op & 3) {
      case 0: {
        auto len = input.u16();
        if (!len) return 0;
        proto::WireReader r(input.take(*len));
        if (auto f = proto::decode_video_fragment(r)) {
          take(a.insert_fragment(*f, now));
          for (const auto& n : a.nack_list(now)) check(n.indices.size() <= client::AssemblerLimits::max_nack_indices);
        }
        now_ns += 100'000;
        break;
      }
      case 1: {
        auto step = input.u8();
        if (!step) return 0;
        now_ns += int64_t{*step} * 1'000'000;
        const base::SessionTime later{now_ns};
        take(a.expire(later));
        for (const auto& n : a.nack_list(later)) check(n.indices.size() <= client::AssemblerLimits::max_nack_indices);
        (void)a.next_deadline();
        (void)a.needs_keyframe(later);
        break;
      }
      case 2: {
        auto id = input.u8();
        auto index = input.u8();
        auto count = input.u8();
        auto len = input.u16();
        if (!id || !index || !count || !len) return 0;
        auto bytes = input.take(*len);
        if (auto image = cursors.insert_chunk(*id, 1, 2, *index, *count, bytes)) {
          check(image->png.size() <= client::CursorLimits::max_chunks * client::CursorLimits::max_chunk_bytes);
        }
        (void)cursors.cursor_request_allowed(*id, now);
        check(cursors.pending_count() <= client::CursorLimits::max_pending);
        break;
      }
      default: {
        auto ms = input.u8();
        if (!ms) return 0;
        a.set_rtt(*ms / 1000.0);
        break;
      }
    }
  }
  return 0;
}
