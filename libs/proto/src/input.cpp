// Input event records.
#include "vt/proto/input.h"

namespace vt::proto {

// Writes the kind byte, then a payload whose layout depends on the kind. Signed scroll deltas are
// written as their 16-bit two's-complement patterns and turned back into signed values by the
// casts in decode_input_events.
void encode_input_event(WireWriter& out, const WireInputEvent& e) {
  out.put_u8(static_cast<uint8_t>(e.kind()));
  switch (e.kind()) {
    case InputKind::Pointer: {
      auto p = *e.pointer();
      out.put_u16(p.x).put_u16(p.y).put_u8(p.buttons);
      break;
    }
    case InputKind::Scroll: {
      auto s = *e.scroll();
      out.put_u16(static_cast<uint16_t>(s.dx)).put_u16(static_cast<uint16_t>(s.dy));
      break;
    }
    case InputKind::Key: {
      auto k = *e.key();
      out.put_u32(k.keysym).put_u8(k.down ? 1 : 0);
      break;
    }
    case InputKind::ScrollPhase: {
      auto s = *e.scroll_phase();
      out.put_u16(static_cast<uint16_t>(s.dx)).put_u16(static_cast<uint16_t>(s.dy)).put_u8(s.phase);
      break;
    }
    case InputKind::ClipboardMarker: {
      auto m = *e.clipboard_marker();
      out.put_u8(m.content).put_u32(m.reference);
      break;
    }
  }
}

// Decodes one event on a copy of the reader and copies the position back only on success. On an
// unknown kind, a short record, or an out-of-range phase or marker content, r stays where it was.
std::optional<WireInputEvent> decode_input_events(WireReader& r) {
  WireReader in = r;
  auto kind = in.read_u8();
  if (!kind) return std::nullopt;
  std::optional<WireInputEvent> e;
  switch (*kind) {
    case static_cast<uint8_t>(InputKind::Pointer): {
      auto x = in.read_u16(), y = in.read_u16();
      auto b = in.read_u8();
      if (x && y && b) e = WireInputEvent::Pointer{*x, *y, *b};
      break;
    }
    case static_cast<uint8_t>(InputKind::Scroll): {
      auto dx = in.read_u16(), dy = in.read_u16();
      if (dx && dy) e = WireInputEvent::Scroll{static_cast<int16_t>(*dx), static_cast<int16_t>(*dy)};
      break;
    }
    case static_cast<uint8_t>(InputKind::Key): {
      auto sym = in.read_u32();
      auto down = in.read_u8();
      if (sym && down) e = WireInputEvent::Key{*sym, *down != 0};
      break;
    }
    case static_cast<uint8_t>(InputKind::ScrollPhase): {
      auto dx = in.read_u16(), dy = in.read_u16();
      auto phase = in.read_u8();
      // Phases above kMaxScrollPhase are rejected, as are marker contents above kMarkerPicture
      // below.
      if (dx && dy && phase && *phase <= kMaxScrollPhase)
        e = WireInputEvent::ScrollPhase{static_cast<int16_t>(*dx), static_cast<int16_t>(*dy), *phase};
      break;
    }
    case static_cast<uint8_t>(InputKind::ClipboardMarker): {
      auto content = in.read_u8();
      auto reference = in.read_u32();
      if (content && reference && *content <= kMarkerPicture) e = WireInputEvent::ClipboardMarker{*content, *reference};
      break;
    }
    default:
      break;
  }
  if (e) r = in;
  return e;
}

}  // namespace vt::proto
