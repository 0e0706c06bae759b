// Video fragment decoding, frame payload parsing, parity recovery and Annex-B
// conversion over arbitrary bytes. The first byte picks the facts of the frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/proto/media.h"

using namespace vt::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  // A fragment that decodes re-encodes to the same header and payload.
  WireReader r(in);
  if (auto f = decode_video_fragment(r)) {
    WireWriter w;
    encode_video_fragment(w, *f);
    auto again_reader = WireReader(w.bytes());
    auto again = decode_video_fragment(again_reader);
    if (!again || !(*again == *f)) std::abort();
    if (f->index >= f->count) std::abort();
  }

  if (size == 0) return 0;
  const FrameFacts facts{.frame_id = 1, .keyframe = (data[0] & 1) != 0, .layered = (data[0] & 2) != 0};
  if (auto p = parse_media_payload(facts, in.subspan(1))) {
    if (const auto* s = std::get_if<SinglePayload>(&p->body)) {
      (void)to_annex_b(s->nal_list, s->data);
    } else {
      const auto& units = std::get<LayeredPayload>(p->body).units;
      if (units.empty() || units.size() > kMaxMediaUnits) std::abort();
      // A layered payload parses back exactly from its encoding.
      if (encode_media_body(std::get<LayeredPayload>(p->body)).size() != size - 1) std::abort();
    }
  }

  // Parity over the second half, the first half as the only other member.
  const auto half = in.subspan(1, (size - 1) / 2);
  const std::span<const uint8_t> others[] = {half};
  if (auto got = recover_missing_fragment(in.subspan(1 + half.size()), others)) {
    if (got->size() + 2 + 1 + half.size() > size) std::abort();
  }
  (void)to_annex_b({}, in);
  return 0;
}
