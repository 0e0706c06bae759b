/*
 * Reassembles cursor images sent in numbered chunks: insert_chunk stores each chunk under its
 * cursor id and, once every slot is filled, joins them in index order into one PNG carrying the
 * hotspot given with the chunk that opened the entry. Ids already delivered are remembered so that
 * repeated chunks and further requests for them are ignored, and cursor_request_allowed also
 * spaces requests for the same id by request_interval. Both bookkeeping sets are cleared wholesale
 * when they grow past their limits.
 */
#include "vt/client/cursor_assembler.h"

#include <algorithm>

namespace vt::client {

std::optional<CursorImage> CursorAssembler::insert_chunk(uint32_t cursor_id, uint16_t hotspot_x, uint16_t hotspot_y,
                                                         uint8_t index, uint8_t count,
                                                         std::span<const uint8_t> bytes) {
  if (delivered_.contains(cursor_id)) return std::nullopt;
  if (index >= count || count > CursorLimits::max_chunks || bytes.size() > CursorLimits::max_chunk_bytes) {
    return std::nullopt;
  }

  auto it = pending_.find(cursor_id);
  // A chunk giving a different count restarts the cursor from scratch, dropping the chunks
  // collected under the old count.
  if (it == pending_.end() || it->second.chunks.size() != count) {
    if (it == pending_.end() && pending_.size() >= CursorLimits::max_pending) pending_.erase(pending_.begin());
    PendingCursor fresh;
    fresh.chunks.resize(count);
    fresh.hotspot_x = hotspot_x;
    fresh.hotspot_y = hotspot_y;
    it = pending_.insert_or_assign(cursor_id, std::move(fresh)).first;
  }

  PendingCursor& p = it->second;
  p.chunks[index].emplace(bytes.begin(), bytes.end());
  if (std::any_of(p.chunks.begin(), p.chunks.end(), [](const auto& c) { return !c.has_value(); })) {
    return std::nullopt;
  }

  CursorImage image;
  image.hotspot_x = p.hotspot_x;
  image.hotspot_y = p.hotspot_y;
  std::size_t total = 0;
  for (const auto& c : p.chunks) total += c->size();
  image.png.reserve(total);
  for (const auto& c : p.chunks) image.png.insert(image.png.end(), c->begin(), c->end());
  pending_.erase(it);

  if (delivered_.size() > CursorLimits::max_delivered) delivered_.clear();
  delivered_.insert(cursor_id);
  request_times_.erase(cursor_id);
  return image;
}

bool CursorAssembler::cursor_request_allowed(uint32_t cursor_id, base::SessionTime now) {
  if (delivered_.contains(cursor_id)) return false;
  if (auto it = request_times_.find(cursor_id); it != request_times_.end()) {
    if (now < it->second + CursorLimits::request_interval) return false;
  }
  if (request_times_.size() > CursorLimits::max_request_times) request_times_.clear();
  request_times_[cursor_id] = now;
  return true;
}

}  // namespace vt::client
