#pragma once
// User input on the Selka wire: the `InputBatch` message (type 7, to the host)
// and its `WireInputEvent` records.
//
//   InputBatch: uint32 first_id | uint8 count | count records, back to back
//   record:     uint8 kind, then the kind's fields
//
//   kind 1 Pointer          uint16 x, uint16 y, uint8 buttons        (6 bytes)
//   kind 2 Scroll           int16 dx, int16 dy                       (5 bytes)
//   kind 3 Key              uint32 keysym, uint8 down                (6 bytes)
//   kind 4 ScrollPhase      int16 dx, int16 dy, uint8 phase (0..6)   (6 bytes)
//   kind 5 ClipboardMarker  uint8 content (0..1), uint32 reference   (6 bytes)
//
// The records of a batch carry consecutive ids first_id, first_id + 1, ...
// (wrapping). A batch decodes whole or not at all: an unknown kind, a phase
// above 6, a marker content above 1 or a cut-short record makes it absent.
//
// `WireInputEvent` is a plain 8-byte value, passed around by copy (the session
// command that carries input holds one). Pure code, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vt/proto/wire.h"

namespace vt::proto {

// At most this many records go into one batch: the count is one byte.
inline constexpr std::size_t kInputBatchLimit = 255;
// Highest `ScrollPhase` phase code a decoder accepts.
inline constexpr uint8_t kMaxScrollPhase = 6;

// Pointer button mask bits.
inline constexpr uint8_t kButtonPrimary = 1;
inline constexpr uint8_t kButtonMiddle = 2;
inline constexpr uint8_t kButtonSecondary = 4;

// What a `ClipboardMarker` refers to.
inline constexpr uint8_t kMarkerText = 0;     // the clipboard item with sequence number `reference`
inline constexpr uint8_t kMarkerPicture = 1;  // the file transfer (a clipboard picture) with id `reference`

enum class InputKind : uint8_t { Pointer = 1, Scroll = 2, Key = 3, ScrollPhase = 4, ClipboardMarker = 5 };

class WireInputEvent {
 public:
  // Pointer position in remote picture pixels and the held buttons.
  struct Pointer {
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t buttons = 0;
    friend bool operator==(const Pointer&, const Pointer&) = default;
  };
  // Wheel movement in steps.
  struct Scroll {
    int16_t dx = 0;
    int16_t dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  // An X11 keysym pressed or released.
  struct Key {
    uint32_t keysym = 0;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Smooth scrolling in remote pixels with the window's phase code (0..6).
  struct ScrollPhase {
    int16_t dx = 0;
    int16_t dy = 0;
    uint8_t phase = 0;
    friend bool operator==(const ScrollPhase&, const ScrollPhase&) = default;
  };
  // Where in the input stream a paste happened; 0, 0 while not yet filled.
  struct ClipboardMarker {
    uint8_t content = kMarkerText;
    uint32_t reference = 0;
    friend bool operator==(const ClipboardMarker&, const ClipboardMarker&) = default;
  };

  // A pointer event at 0, 0 with no button held.
  constexpr WireInputEvent() = default;
  constexpr WireInputEvent(Pointer p) : kind_(InputKind::Pointer), small_(p.buttons), a_(p.x), b_(p.y) {}
  constexpr WireInputEvent(Scroll s)
      : kind_(InputKind::Scroll), a_(static_cast<uint16_t>(s.dx)), b_(static_cast<uint16_t>(s.dy)) {}
  constexpr WireInputEvent(Key k) : kind_(InputKind::Key), small_(k.down ? 1 : 0), b_(k.keysym) {}
  constexpr WireInputEvent(ScrollPhase s)
      : kind_(InputKind::ScrollPhase), small_(s.phase), a_(static_cast<uint16_t>(s.dx)),
        b_(static_cast<uint16_t>(s.dy)) {}
  constexpr WireInputEvent(ClipboardMarker m) : kind_(InputKind::ClipboardMarker), small_(m.content), b_(m.reference) {}

  constexpr InputKind kind() const { return kind_; }

  // The event as its variant, or absent when it is of another kind.
  constexpr std::optional<Pointer> pointer() const {
    if (kind_ != InputKind::Pointer) return std::nullopt;
    return Pointer{a_, static_cast<uint16_t>(b_), small_};
  }
  constexpr std::optional<Scroll> scroll() const {
    if (kind_ != InputKind::Scroll) return std::nullopt;
    return Scroll{static_cast<int16_t>(a_), static_cast<int16_t>(b_)};
  }
  constexpr std::optional<Key> key() const {
    if (kind_ != InputKind::Key) return std::nullopt;
    return Key{b_, small_ != 0};
  }
  constexpr std::optional<ScrollPhase> scroll_phase() const {
    if (kind_ != InputKind::ScrollPhase) return std::nullopt;
    return ScrollPhase{static_cast<int16_t>(a_), static_cast<int16_t>(b_), small_};
  }
  constexpr std::optional<ClipboardMarker> clipboard_marker() const {
    if (kind_ != InputKind::ClipboardMarker) return std::nullopt;
    return ClipboardMarker{small_, b_};
  }

  friend constexpr bool operator==(const WireInputEvent&, const WireInputEvent&) = default;

 private:
  // Packed storage: the kind, one byte field, one 16-bit field, one 32-bit
  // field (Pointer: buttons, x, y; Scroll: -, dx, dy; Key: down, -, keysym;
  // ScrollPhase: phase, dx, dy; ClipboardMarker: content, -, reference).
  InputKind kind_ = InputKind::Pointer;
  uint8_t small_ = 0;
  uint16_t a_ = 0;
  uint32_t b_ = 0;
};
static_assert(sizeof(WireInputEvent) == 8);

// Appends one record (kind byte and fields). Never fails.
void encode_input_event(WireWriter& out, const WireInputEvent& event);

// Reads one record at the reader's position; absent (reader unmoved) when the
// kind is unknown, a field is cut short, a phase is above 6 or a marker's
// content above 1.
std::optional<WireInputEvent> decode_input_events(WireReader& r);

// `InputBatch` (type 7), to the host.
struct InputBatch {
  uint32_t first_id = 0;  // id of the first record; the rest follow consecutively
  std::vector<WireInputEvent> events;  // at most `kInputBatchLimit` are written
  friend bool operator==(const InputBatch&, const InputBatch&) = default;
};

}  // namespace vt::proto
