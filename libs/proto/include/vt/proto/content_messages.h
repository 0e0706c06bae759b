#pragma once
// The clipboard, file, cursor and front-window control messages. Each is one
// alternative of `ControlMessage` (messages.h) and is encoded and decoded
// through `encode_message` / `decode_message`; the layouts below count from
// the envelope's first byte. A required field cut short makes the whole
// message absent; bytes after the last field are ignored; texts are decoded
// leniently (invalid UTF-8 becomes U+FFFD).
//
//   type  message           layout after the envelope
//   9     ClipboardChunk    u32 sequence, u16 index, u16 total, data...   (index < total)
//   10    ClipboardAck      u32 sequence
//   17    FileOffer         u32 transfer_id, u8 kind (1|2), u64 size, u16 name length, name
//   18    FileChunk         u32 transfer_id, u32 chunk, data...
//   19    FileAck           u32 transfer_id, u32 contiguous, u32 bitmap_base, u64 bitmap
//   20    FileCancel        u32 transfer_id
//   21    CursorUpdate      u32 cursor_id, u16 x, u16 y, u8 visible, [u32 input_applied, u32 sequence]
//   22    CursorChunk       u32 cursor_id, u16 hotspot_x, u16 hotspot_y, u8 index, u8 count, data... (index < count)
//   23    CursorRequest     u32 cursor_id
//   27    TrackFrontWindow  u8 on (kept whole: 1 on, 0 off, other bytes as they are)
//   28    FrontWindowRect   u8 extra, u16 x, u16 y, u16 width, u16 height
//   29    FrontWindowFit    nothing
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vt/proto/wire.h"

namespace vt::proto {

// A file name is written as at most this many bytes (cut wherever the limit
// falls); decoders accept up to 65535, the width of the length field.
inline constexpr std::size_t kFileNameLimit = 600;

// What a `FileOffer` carries. Any other byte makes the offer absent.
enum class TransferKind : uint8_t {
  File = 1,              // a file from disk, stored in the download folder
  ClipboardPicture = 2,  // PNG bytes of a clipboard picture, kept in memory
};

// One piece of a clipboard item (the sender makes pieces of at most 1000 bytes).
struct ClipboardChunk {
  uint32_t sequence = 0;  // the item's sequence number
  uint16_t index = 0;     // < total
  uint16_t total = 0;     // number of pieces of the item
  Bytes data;
  friend bool operator==(const ClipboardChunk&, const ClipboardChunk&) = default;
};

// An item was received completely.
struct ClipboardAck {
  uint32_t sequence = 0;
  friend bool operator==(const ClipboardAck&, const ClipboardAck&) = default;
};

struct FileOffer {
  uint32_t transfer_id = 0;  // the sender's id
  TransferKind kind = TransferKind::File;
  uint64_t size = 0;  // bytes
  std::string name;   // UTF-8; written cut to `kFileNameLimit` bytes
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileChunk {
  uint32_t transfer_id = 0;
  uint32_t chunk = 0;  // chunk index (chunks of 1100 bytes, the last one shorter)
  Bytes data;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

struct FileAck {
  uint32_t transfer_id = 0;
  uint32_t contiguous = 0;   // chunks held without a gap from chunk 0
  uint32_t bitmap_base = 0;  // chunk index of bit 0 of `bitmap`
  uint64_t bitmap = 0;       // bit i set: chunk bitmap_base + i is held
  friend bool operator==(const FileAck&, const FileAck&) = default;
};

// Declines an offer or ends a running transfer.
struct FileCancel {
  uint32_t transfer_id = 0;
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

// The optional tail of a `CursorUpdate`: present only when both fields are.
struct CursorApplied {
  uint32_t input_applied = 0;  // newest input event id the host had applied
  uint32_t sequence = 0;       // the update's sequence number (newer = signed 32-bit difference > 0)
  friend bool operator==(const CursorApplied&, const CursorApplied&) = default;
};

// Remote cursor position, to the viewer.
struct CursorUpdate {
  uint32_t cursor_id = 0;  // which cursor image is shown
  uint16_t x = 0;          // remote picture pixels
  uint16_t y = 0;
  bool visible = false;
  std::optional<CursorApplied> applied;
  friend bool operator==(const CursorUpdate&, const CursorUpdate&) = default;
};

// A piece of a cursor image (PNG bytes joined in index order).
struct CursorChunk {
  uint32_t cursor_id = 0;
  uint16_t hotspot_x = 0;  // image pixels
  uint16_t hotspot_y = 0;
  uint8_t index = 0;  // < count
  uint8_t count = 0;
  Bytes data;
  friend bool operator==(const CursorChunk&, const CursorChunk&) = default;
};

// Asks the host for a cursor image the viewer lacks.
struct CursorRequest {
  uint32_t cursor_id = 0;
  friend bool operator==(const CursorRequest&, const CursorRequest&) = default;
};

// Front-window tracking: 1 on (repeated every second while on), 0 off. The
// byte is carried whole.
struct TrackFrontWindow {
  uint8_t on = 0;
  friend bool operator==(const TrackFrontWindow&, const TrackFrontWindow&) = default;
};

// The host's front window in remote picture pixels.
struct FrontWindowRect {
  uint8_t extra = 0;  // passed on unchanged
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  // A width or height of 0 means there is no front window to show.
  bool valid() const { return width != 0 && height != 0; }
  friend bool operator==(const FrontWindowRect&, const FrontWindowRect&) = default;
};

// Asks the host to fit its front window.
struct FrontWindowFit {
  friend bool operator==(const FrontWindowFit&, const FrontWindowFit&) = default;
};

}  // namespace vt::proto
