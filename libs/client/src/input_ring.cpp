/*
 * Holds the input events the host has not yet acknowledged, oldest first, and builds the batches
 * that resend them. A clipboard marker pushed with push_marker holds back every entry from its own
 * onward. The hold lasts until take_pending clears it or forget_stale_inputs drops it after
 * marker_wait. acknowledge removes the entries the host reports as applied.
 */
#include "vt/client/input_ring.h"

#include <algorithm>

namespace vt::client {

void InputRing::push(uint32_t id, proto::WireInputEvent event) {
  entries_.push_back(Entry{id, event});
  // Past max_unacknowledged the oldest entries are dropped unsent, along with any marker wait on
  // them.
  while (entries_.size() > InputLimits::max_unacknowledged) {
    pending_markers_.erase(entries_.front().id);
    entries_.pop_front();
  }
}

void InputRing::push_marker(uint32_t id, base::SessionTime now) {
  entries_.push_back(Entry{id, proto::WireInputEvent::ClipboardMarker{proto::kMarkerText, 0}});
  pending_markers_[id] = now;
}

bool InputRing::take_pending(uint32_t id) { return pending_markers_.erase(id) > 0; }

proto::WireInputEvent* InputRing::find(uint32_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  return it == entries_.end() ? nullptr : &it->event;
}

void InputRing::forget_stale_inputs(base::SessionTime now) {
  std::erase_if(pending_markers_, [now](const auto& kv) { return now - kv.second > InputLimits::marker_wait; });
}

std::optional<proto::InputBatch> InputRing::collect_input_batch() const {
  if (entries_.empty() || pending_markers_.contains(entries_.front().id)) return std::nullopt;
  proto::InputBatch batch;
  batch.first_id = entries_.front().id;
  for (const Entry& e : entries_) {
    // Collection stops at max_batch events or at the first entry still held by a marker, so a
    // batch is always a contiguous run starting at the oldest id.
    if (batch.events.size() >= InputLimits::max_batch || pending_markers_.contains(e.id)) break;
    batch.events.push_back(e.event);
  }
  return batch;
}

std::size_t InputRing::acknowledge(uint32_t input_applied) {
  if (input_applied == 0) return 0;
  // Wrap-aware: an entry is acknowledged when it is not newer than the id the host applied.
  std::size_t before = entries_.size();
  std::erase_if(entries_, [input_applied](const Entry& e) { return !id_newer(e.id, input_applied); });
  return before - entries_.size();
}

}  // namespace vt::client
