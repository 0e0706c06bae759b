#pragma once
// The input events of one connection that the host has not yet acknowledged.
//
// Every input event and clipboard marker gets an id from the session handle's
// one counter (32-bit, wrapping), so the ring holds consecutive ids, oldest
// first. The whole ring goes out again in `InputBatch`es (at most 48 events
// each, from the head) until a `HostReport` names the newest id the host has
// applied; `acknowledge` then drops every entry up to that id. Ids are ordered
// as everywhere on this protocol: a is newer than b when a - b, read as a
// signed 32-bit number, is positive, so acknowledgements keep working when the
// counter wraps from 0xFFFFFFFF to 0.
//
// A clipboard marker is queued before its content is known (the clipboard is
// read elsewhere): while it is pending nothing from it onwards is sent, so
// the host applies the paste exactly where it happened among the keys. A
// marker whose content has not come after 5 s is forgotten and goes out
// unfilled, so the events behind it are not held up any longer.
//
// Passive, single-threaded: owned by a `Connection`; time is passed in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "vt/base/clock.h"
#include "vt/proto/input.h"

namespace vt::client {

struct InputLimits {
  // Events waiting for acknowledgement; beyond this the oldest are lost (a host
  // that acknowledges nothing for this long is not applying input anyway).
  static constexpr std::size_t max_unacknowledged = 4096;
  // Events in one `InputBatch`: a batch of 48 six-byte records stays far below
  // any datagram size limit.
  static constexpr std::size_t max_batch = 48;
  // How long a clipboard marker may wait for its content.
  static constexpr base::SessionTime marker_wait = std::chrono::seconds(5);
};

// a is newer than b (signed 32-bit difference), the protocol's order of wrapping ids.
constexpr bool id_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

class InputRing {
 public:
  struct Entry {
    uint32_t id = 0;
    proto::WireInputEvent event;
  };

  // Appends an event; drops the oldest while more than `max_unacknowledged` are held.
  void push(uint32_t id, proto::WireInputEvent event);
  // Appends an unfilled clipboard marker and records it as pending since `now` (no trimming).
  void push_marker(uint32_t id, base::SessionTime now);
  // Removes `id` from the pending markers; false when it was not pending.
  bool take_pending(uint32_t id);
  // The queued event with this id, if it is still in the ring.
  proto::WireInputEvent* find(uint32_t id);
  // Forgets markers pending for more than 5 s (a time after `now` stays).
  void forget_stale_inputs(base::SessionTime now);
  // The next batch to send: up to 48 events from the head, stopping before the
  // first pending marker. None when the ring is empty or its head is pending.
  std::optional<proto::InputBatch> collect_input_batch() const;
  // The host applied everything up to `input_applied` (0: nothing reported):
  // removes every entry not newer than it. Returns how many were removed.
  std::size_t acknowledge(uint32_t input_applied);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::deque<Entry>& entries() const { return entries_; }
  bool is_pending(uint32_t id) const { return pending_markers_.contains(id); }
  std::size_t pending_count() const { return pending_markers_.size(); }

 private:
  std::deque<Entry> entries_;
  std::map<uint32_t, base::SessionTime> pending_markers_;
};

}  // namespace vt::client
