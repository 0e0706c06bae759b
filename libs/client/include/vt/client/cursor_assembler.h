#pragma once
// Joins the PNG images of the remote cursor from their `CursorChunk` messages.
//
// The host sends a cursor's picture in up to 66 chunks of at most 1000 bytes,
// each carrying the cursor id, the hotspot, its index and the chunk count. The
// `CursorAssembler` of one connection keeps at most 8 images in progress,
// remembers which ids it has already delivered (so repeats are ignored), and
// rations `CursorRequest`s to one per cursor id every 500 ms.
//
// Single-threaded: owned by one connection and used on the session thread.
// Every input is a peer value; invalid chunks are dropped without a trace.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vt/base/clock.h"

namespace vt::client {

// Limits of cursor assembly, with the reason for each.
struct CursorLimits {
  // A cursor image is small: 66 chunks of 1000 bytes (66,000 bytes) is the most we join.
  static constexpr unsigned max_chunks = 66;
  static constexpr std::size_t max_chunk_bytes = 1000;
  // Cursors change rarely; a few images in flight at once is plenty.
  static constexpr std::size_t max_pending = 8;
  // The delivered-id and request-time tables are emptied past these sizes so a host
  // that cycles through ids cannot grow them without end.
  static constexpr std::size_t max_delivered = 1024;
  static constexpr std::size_t max_request_times = 64;
  // At most one request per cursor id this often.
  static constexpr base::SessionTime request_interval = std::chrono::milliseconds(500);
};

// A completed cursor image: PNG bytes and the hotspot in image pixels.
struct CursorImage {
  std::vector<uint8_t> png;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
};

class CursorAssembler {
 public:
  CursorAssembler() = default;

  // Stores one chunk; gives the whole image when this chunk completed it.
  std::optional<CursorImage> insert_chunk(uint32_t cursor_id, uint16_t hotspot_x, uint16_t hotspot_y, uint8_t index,
                                          uint8_t count, std::span<const uint8_t> bytes);

  // Whether a `CursorRequest` for this id may be sent now; when it may, the time is recorded.
  bool cursor_request_allowed(uint32_t cursor_id, base::SessionTime now);

  // Forgets that this id's image was delivered, so it is joined again when it next
  // arrives (the user asked for the image again).
  void forget_delivered(uint32_t cursor_id) { delivered_.erase(cursor_id); }

  std::size_t pending_count() const { return pending_.size(); }
  bool is_pending(uint32_t cursor_id) const { return pending_.contains(cursor_id); }
  bool is_delivered(uint32_t cursor_id) const { return delivered_.contains(cursor_id); }

 private:
  struct PendingCursor {
    std::vector<std::optional<std::vector<uint8_t>>> chunks;
    uint16_t hotspot_x = 0;
    uint16_t hotspot_y = 0;
  };

  // Ordered so that the smallest id is the one given up when room is needed.
  std::map<uint32_t, PendingCursor> pending_;
  std::unordered_set<uint32_t> delivered_;
  std::unordered_map<uint32_t, base::SessionTime> request_times_;
};

}  // namespace vt::client
