/*
 * Runs the sending and receiving halves of file transfer for one connection, keyed by transfer id
 * in `outgoing` and `incoming`. An offer creates an outgoing transfer; the peer's first
 * acknowledgement marks it accepted, and from then on chunks go out as the window allows, while
 * acknowledgements grow the window and ticks declare losses and cut it. Incoming chunks are
 * written to the storage and acknowledged by cumulative count plus a 64-chunk bitmap. Storage
 * completions are taken at the start of every message and tick. All results leave through
 * `messages` and `events` for the owner to drain.
 */
#include "vt/transfer/file_transfers.h"

#include <algorithm>

#include "vt/base/random.h"

namespace vt::transfer {

namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

constexpr Duration kOfferRepeat = 250ms;
constexpr Duration kSenderSilenceLimit = 15s;
constexpr Duration kReceiverSilenceLimit = 20s;
constexpr Duration kProgressPeriod = 200ms;
constexpr Duration kMinRto = 200ms;
constexpr Duration kMinCutSpacing = 100ms;
constexpr Duration kIdleAckPeriod = 100ms;
constexpr uint32_t kAckEveryChunks = 15;  // a block acknowledgement after more than this many new chunks

// "More than `d` since `t`": strictly, with an earlier `now` counting as no time.
bool more_than(SessionTime now, SessionTime t, Duration d) { return now > t && (now - t) > d; }

// 64-bit so that an index up to 0xFFFFFFFF times 1100 cannot overflow.
uint64_t chunk_offset(uint32_t i) { return uint64_t{kChunkSize} * i; }

// Example: for size 2500, chunk 2 starts at 2200 and is 300 bytes long, and chunk 3 is 0 bytes.
uint64_t chunk_length(uint64_t size, uint32_t i) {
  uint64_t off = chunk_offset(i);
  return off >= size ? 0 : std::min<uint64_t>(kChunkSize, size - off);
}

// Bytes reported as done: 3 chunks of a 2500-byte file give min(2500, 3300) = 2500.
uint64_t progress_bytes(uint64_t size, uint32_t chunks) { return std::min(size, chunk_offset(chunks)); }

// Clamps at UINT64_MAX instead of wrapping, so that huge offered sizes still exceed the incoming
// total limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

void report_outgoing_progress(FileTransfers& ft, const OutgoingTransfer& t) {
  ft.events.push_back(TransferProgress{t.name, progress_bytes(t.size, t.acked_count), t.size, t.id, t.kind, false});
}

void queue_cancel(FileTransfers& ft, uint32_t id) { ft.messages.push_back(proto::FileCancel{id}); }

// ---- sending side ----

// Ends an outgoing transfer that is still in the map: closes its source,
// optionally tells the peer, reports the failure and drops it.
void fail_outgoing_transfer(FileTransfers& ft, std::map<uint32_t, OutgoingTransfer>::iterator it,
                            TransferError error, bool send_cancel) {
  OutgoingTransfer& t = it->second;
  // The source is closed before the transfer is erased, so each failure path closes it once.
  if (t.source) t.source->close();
  if (send_cancel) queue_cancel(ft, t.id);
  ft.events.push_back(TransferFailed{t.name, std::move(error), t.id, false});
  ft.outgoing.erase(it);
}

// Sends chunk `i`; false when the source failed (the caller ends the transfer).
bool send_file_chunk(FileTransfers& ft, OutgoingTransfer& t, uint32_t i, SessionTime now) {
  uint64_t offset = chunk_offset(i);
  auto length = static_cast<std::size_t>(chunk_length(t.size, i));
  auto bytes = t.source ? t.source->read_at(offset, length) : std::nullopt;
  // A missing or short read counts as the source having changed; the callers end the transfer with
  // `SourceChanged`.
  if (!bytes || bytes->size() != length) return false;
  ft.messages.push_back(proto::FileChunk{t.id, i, std::move(*bytes)});
  // The send time drives both the retransmission timeout and the fast-retransmission check.
  t.in_flight[i] = now;
  return true;
}

// Sends what the window allows, retransmissions first. False on a source failure.
bool send_window_chunks(FileTransfers& ft, OutgoingTransfer& t, SessionTime now) {
  // Nothing is sent before the peer's first acknowledgement; until then only the offer is
  // repeated.
  if (!t.accepted) return true;
  // Example: window 64.5 with 60 chunks in flight leaves a budget of 4.
  auto budget = static_cast<int64_t>(t.window) - static_cast<int64_t>(t.in_flight.size());
  if (budget <= 0) return true;
  while (budget > 0 && !t.retransmit.empty()) {
    uint32_t i = *t.retransmit.begin();
    t.retransmit.erase(t.retransmit.begin());
    // A chunk acknowledged after it was queued for resending is skipped and costs no budget.
    if (t.acked[i]) continue;
    if (!send_file_chunk(ft, t, i, now)) return false;
    --budget;
  }
  while (budget > 0 && t.next_chunk < t.chunk_count) {
    if (!send_file_chunk(ft, t, t.next_chunk, now)) return false;
    ++t.next_chunk;
    --budget;
  }
  return true;
}

void mark_acked(OutgoingTransfer& t, uint32_t i) {
  if (t.acked[i]) return;
  t.acked[i] = 1;
  ++t.acked_count;
  // The window grows only for chunks still in flight, so an acknowledgement for a chunk already
  // declared lost does not widen it. Below 512 it grows by 1 per acknowledgement; above, by
  // 512/window, so a window of 1024 grows by 0.5.
  if (t.in_flight.erase(i) > 0) {
    t.window = t.window < kSlowStartLimit ? t.window + 1.0 : t.window + kSlowStartLimit / t.window;
    t.window = std::min(t.window, kMaxWindow);
  }
}

void on_file_ack(FileTransfers& ft, const proto::FileAck& ack, SessionTime now) {
  auto it = ft.outgoing.find(ack.transfer_id);
  if (it == ft.outgoing.end()) return;
  OutgoingTransfer& t = it->second;
  // Any acknowledgement, even one for nothing yet, accepts the transfer and resets the silence
  // timer.
  t.accepted = true;
  t.last_ack_at = now;

  uint32_t upto = std::min(ack.contiguous, t.chunk_count);
  // Starts from the previous cumulative count, so each acknowledgement only walks over chunks it
  // newly covers.
  for (uint32_t i = t.contiguous_acked; i < upto; ++i) mark_acked(t, i);
  t.contiguous_acked = std::max(t.contiguous_acked, upto);
  for (uint32_t j = 0; j < 64; ++j) {
    if (!((ack.bitmap >> j) & 1u)) continue;
    uint32_t i = ack.bitmap_base + j;  // wraps like the wire value
    if (i < t.chunk_count) mark_acked(t, i);
  }

  // Fast retransmission of the first chunk the peer lacks.
  if (ack.bitmap != 0 && ack.contiguous < t.chunk_count) {
    auto f = t.in_flight.find(ack.contiguous);
    if (f != t.in_flight.end() && more_than(now, f->second, std::chrono::duration_cast<Duration>(ft.rtt * 1.5))) {
      t.in_flight.erase(f);
      t.retransmit.insert(ack.contiguous);
    }
  }

  if (t.acked_count == t.chunk_count) {
    if (t.source) t.source->close();
    report_outgoing_progress(ft, t);
    ft.events.push_back(TransferSent{t.name, t.id});
    ft.outgoing.erase(it);
    return;
  }
  // The window is refilled after every acknowledgement; a source failure ends the transfer and
  // tells the peer.
  if (!send_window_chunks(ft, t, now))
    fail_outgoing_transfer(ft, it, TransferError::of(TransferError::Kind::SourceChanged), true);
}

void tick_outgoing(FileTransfers& ft, std::map<uint32_t, OutgoingTransfer>::iterator it, SessionTime now) {
  OutgoingTransfer& t = it->second;
  // Before acceptance the offer is repeated every 250 ms. Because `last_ack_at` starts at offer
  // time, the transfer fails after 15 s without any answer.
  if (!t.accepted) {
    if (more_than(now, t.offer_sent_at, kOfferRepeat)) {
      t.offer_sent_at = now;
      ft.messages.push_back(proto::FileOffer{t.id, static_cast<proto::TransferKind>(t.kind), t.size, t.name});
    }
    if (more_than(now, t.last_ack_at, kSenderSilenceLimit))
      fail_outgoing_transfer(ft, it, TransferError::of(TransferError::Kind::NotResponding), true);
    return;
  }
  if (more_than(now, t.last_ack_at, kSenderSilenceLimit)) {
    fail_outgoing_transfer(ft, it, TransferError::of(TransferError::Kind::NotResponding), true);
    return;
  }
  // Retransmission timeout is three rtt, at least 200 ms; the default rtt of 50 ms gives 200 ms.
  Duration rto = std::max<Duration>(ft.rtt * 3, kMinRto);
  bool lost = false;
  for (auto f = t.in_flight.begin(); f != t.in_flight.end();) {
    if (more_than(now, f->second, rto)) {
      t.retransmit.insert(f->first);
      f = t.in_flight.erase(f);
      lost = true;
    } else {
      ++f;
    }
  }
  // The window is halved at most once per max(rtt, 100 ms), with a floor of 16; for example 64
  // becomes 32, then 16, then stays at 16.
  if (lost && (!t.window_cut_at || more_than(now, *t.window_cut_at, std::max<Duration>(ft.rtt, kMinCutSpacing)))) {
    t.window = std::max(t.window * 0.5, kMinWindowAfterCut);
    t.window_cut_at = now;
  }
  if (!send_window_chunks(ft, t, now)) {
    fail_outgoing_transfer(ft, it, TransferError::of(TransferError::Kind::SourceChanged), true);
    return;
  }
  // Progress is reported at most every 200 ms per transfer.
  if (more_than(now, t.progress_at, kProgressPeriod)) {
    t.progress_at = now;
    report_outgoing_progress(ft, t);
  }
}

// ---- receiving side ----

uint64_t block_bitmap(const IncomingTransfer& t, uint32_t base) {
  uint64_t bits = 0;
  for (uint32_t j = 0; j < 64; ++j) {
    // The index is widened to 64 bits so that base + j cannot wrap near 0xFFFFFFFF.
    uint64_t i = uint64_t{base} + j;
    if (i < t.chunk_count && t.held[i]) bits |= uint64_t{1} << j;
  }
  return bits;
}

void queue_ack(FileTransfers& ft, IncomingTransfer& t, uint32_t base, SessionTime now) {
  ft.messages.push_back(proto::FileAck{t.id, t.contiguous, base, block_bitmap(t, base)});
  // Resetting `since_ack` restarts the count toward the next block acknowledgement.
  t.since_ack = 0;
  t.ack_sent_at = now;
}
void queue_block_ack(FileTransfers& ft, IncomingTransfer& t, uint32_t index, SessionTime now) {
  // The base is aligned down to a multiple of 64: index 130 gives base 128, which covers chunks
  // 128..191.
  queue_ack(ft, t, index - index % 64, now);
}
void queue_gap_ack(FileTransfers& ft, IncomingTransfer& t, SessionTime now) {
  // Chunk `contiguous` is the first missing one, so the bitmap starts just after it and shows what
  // the peer holds beyond the gap.
  queue_ack(ft, t, t.contiguous + 1, now);
}
void queue_final_ack(FileTransfers& ft, uint32_t id, uint32_t chunk_count) {
  // A cumulative count equal to `chunk_count` lets the sender mark every chunk at once; no bitmap
  // is needed.
  ft.messages.push_back(proto::FileAck{id, chunk_count, 0, 0});
}

const std::pair<uint32_t, uint32_t>* find_finished(const FileTransfers& ft, uint32_t id) {
  for (const auto& f : ft.finished)
    if (f.first == id) return &f;
  return nullptr;
}

void fail_incoming_transfer(FileTransfers& ft, std::map<uint32_t, IncomingTransfer>::iterator it, TransferError error) {
  // The transfer is moved out before the erase so its name and id stay usable afterwards.
  IncomingTransfer t = std::move(it->second);
  ft.incoming.erase(it);
  ft.storage->discard(t.id);
  queue_cancel(ft, t.id);
  ft.events.push_back(TransferFailed{t.name, std::move(error), t.id, true});
}

// The storage's answer to `finish`: the transfer leaves `incoming`.
void complete_incoming_transfer(FileTransfers& ft, std::map<uint32_t, IncomingTransfer>::iterator it,
                                TransferStorage::Finished result) {
  IncomingTransfer t = std::move(it->second);
  ft.incoming.erase(it);
  // Success needs both the storage's `ok` and a stored length equal to the offered size. The id is
  // remembered, so later offers or chunks for it get the final acknowledgement again.
  if (result.ok && result.stored_length == t.size) {
    ft.finished.emplace_back(t.id, t.chunk_count);
    while (ft.finished.size() > kFinishedRemembered) ft.finished.pop_front();
    queue_final_ack(ft, t.id, t.chunk_count);
    ft.events.push_back(
        TransferProgress{t.name, progress_bytes(t.size, t.chunk_count), t.size, t.id, t.kind, true});
    ft.events.push_back(TransferReceived{t.name, t.id, t.kind});
    return;
  }
  // Any other result discards the data, tells the peer, and reports `IncompleteFile`.
  ft.storage->discard(t.id);
  queue_cancel(ft, t.id);
  ft.events.push_back(TransferFailed{t.name, TransferError::of(TransferError::Kind::IncompleteFile), t.id, true});
}

// Every chunk is held: the data is made final now, or the transfer waits for the storage.
void finish_incoming_transfer(FileTransfers& ft, std::map<uint32_t, IncomingTransfer>::iterator it) {
  auto result = ft.storage->finish(it->second.id);
  if (!result) {
    // The transfer stays in `incoming`, marked as finishing, until a completion for it arrives.
    it->second.finishing = true;
    return;
  }
  complete_incoming_transfer(ft, it, *result);
}

// What the storage finished since the last look; answers for transfers that
// are gone (or were never finishing) are stale and ignored.
void take_storage_completions(FileTransfers& ft) {
  if (!ft.storage) return;
  for (const auto& c : ft.storage->take_completions()) {
    auto it = ft.incoming.find(c.id);
    if (it == ft.incoming.end()) continue;
    // A completion without a result means a chunk that `write_at` accepted failed later.
    if (!c.finished) {
      fail_incoming_transfer(ft, it, TransferError::of(TransferError::Kind::WriteFailed));
    } else if (it->second.finishing) {
      complete_incoming_transfer(ft, it, *c.finished);
    }
  }
}

void on_file_offer(FileTransfers& ft, const proto::FileOffer& offer, SessionTime now) {
  // A repeated offer for a finished id is answered with the final acknowledgement and does not
  // start a new transfer.
  if (auto* f = find_finished(ft, offer.transfer_id)) {
    queue_final_ack(ft, f->first, f->second);
    return;
  }
  // A repeated offer for a live transfer gets the current state, unless the transfer is finishing
  // and its final acknowledgement is pending.
  if (auto it = ft.incoming.find(offer.transfer_id); it != ft.incoming.end()) {
    if (!it->second.finishing) queue_gap_ack(ft, it->second, now);
    return;
  }
  uint64_t total = offer.size;
  // Total of this offer plus all active incoming transfers, saturating so it cannot wrap below the
  // limit.
  for (const auto& [id, t] : ft.incoming) total = saturating_add(total, t.size);
  std::string name = sanitize_file_name(offer.name);
  auto kind = static_cast<uint8_t>(offer.kind);
  uint64_t limit = offer.kind == TransferKind::ClipboardPicture ? kMaxPictureSize : kMaxFileSize;
  // Refusal is a cancel; thanks to short-circuiting, the storage is opened only when every limit
  // passes.
  if (offer.size > limit || total > kMaxIncomingTotal || ft.incoming.size() >= kMaxIncomingTransfers ||
      !ft.storage->open(offer.transfer_id, name, kind)) {
    queue_cancel(ft, offer.transfer_id);
    return;
  }
  IncomingTransfer t;
  t.name = name;
  t.size = offer.size;
  t.id = offer.transfer_id;
  t.chunk_count = chunk_count_for(offer.size);
  t.held.assign(t.chunk_count, 0);
  t.last_chunk_at = now;
  t.progress_at = now;
  t.kind = kind;
  ft.events.push_back(TransferProgress{t.name, 0, t.size, t.id, t.kind, true});
  auto [it, inserted] = ft.incoming.emplace(t.id, std::move(t));
  // A zero-byte file has no chunks, so it goes straight to `finish`.
  if (it->second.chunk_count == 0) {
    finish_incoming_transfer(ft, it);
    return;
  }
  // This first acknowledgement accepts the offer and starts the sender's window.
  queue_gap_ack(ft, it->second, now);
}

void on_file_chunk(FileTransfers& ft, const proto::FileChunk& chunk, SessionTime now) {
  if (auto* f = find_finished(ft, chunk.transfer_id)) {
    queue_final_ack(ft, f->first, f->second);
    return;
  }
  auto it = ft.incoming.find(chunk.transfer_id);
  if (it == ft.incoming.end()) return;
  IncomingTransfer& t = it->second;
  // While the data is being made final nothing is acknowledged: the final
  // acknowledgement follows the storage's answer.
  if (t.finishing) return;
  // The chunk must be in range and exactly the length its index implies; anything else is silently
  // dropped.
  if (chunk.chunk >= t.chunk_count || chunk.data.size() != chunk_length(t.size, chunk.chunk)) return;
  // A duplicate is acknowledged again with its block, because the sender apparently missed the
  // earlier acknowledgement.
  if (t.held[chunk.chunk]) {
    queue_block_ack(ft, t, chunk.chunk, now);
    return;
  }
  if (!ft.storage->accepting(t.id)) {
    // The chunk is dropped unacknowledged, but the silence timer is refreshed so the transfer is
    // not ended as interrupted.
    t.last_chunk_at = now;  // the sender is there; the storage is behind
    return;
  }
  if (!ft.storage->write_at(t.id, chunk_offset(chunk.chunk), chunk.data)) {
    fail_incoming_transfer(ft, it, TransferError::of(TransferError::Kind::WriteFailed));
    return;
  }
  t.held[chunk.chunk] = 1;
  ++t.received;
  t.last_chunk_at = now;
  while (t.contiguous < t.chunk_count && t.held[t.contiguous]) ++t.contiguous;
  if (t.received == t.chunk_count) {
    finish_incoming_transfer(ft, it);
    return;
  }
  ++t.since_ack;
  t.last_index = chunk.chunk;
  // After 16 new chunks, the block around the latest chunk is acknowledged.
  if (t.since_ack > kAckEveryChunks) queue_block_ack(ft, t, chunk.chunk, now);
  if (more_than(now, t.progress_at, kProgressPeriod)) {
    t.progress_at = now;
    ft.events.push_back(TransferProgress{t.name, progress_bytes(t.size, t.received), t.size, t.id, t.kind, true});
  }
}

void on_file_cancel(FileTransfers& ft, uint32_t id) {
  // The peer's cancel ends an outgoing transfer as declined and no cancel is sent back. Because
  // the two directions number transfers independently, an incoming transfer with the same id ends
  // as well.
  if (auto it = ft.outgoing.find(id); it != ft.outgoing.end())
    fail_outgoing_transfer(ft, it, TransferError::of(TransferError::Kind::DeclinedByPeer), false);
  if (auto it = ft.incoming.find(id); it != ft.incoming.end()) {
    IncomingTransfer t = std::move(it->second);
    ft.incoming.erase(it);
    ft.storage->discard(id);
    ft.events.push_back(TransferFailed{t.name, TransferError::of(TransferError::Kind::CanceledByPeer), id, true});
  }
}

void tick_incoming(FileTransfers& ft, std::map<uint32_t, IncomingTransfer>::iterator it, SessionTime now) {
  IncomingTransfer& t = it->second;
  if (t.finishing) return;
  // Chunks not yet acknowledged get a block acknowledgement on every tick. Otherwise a gap
  // acknowledgement is repeated every 100 ms, so the sender can see the transfer is alive.
  if (t.since_ack != 0)
    queue_block_ack(ft, t, t.last_index, now);
  else if (!t.ack_sent_at || more_than(now, *t.ack_sent_at, kIdleAckPeriod))
    queue_gap_ack(ft, t, now);
  // 20 s without an accepted or held-back chunk ends the transfer as interrupted.
  if (more_than(now, t.last_chunk_at, kReceiverSilenceLimit))
    fail_incoming_transfer(ft, it, TransferError::of(TransferError::Kind::Interrupted));
}

}  // namespace

uint32_t chunk_count_for(uint64_t size) {
  // Ceiling division: 2500 bytes gives 3 chunks and 0 bytes gives 0 chunks; the result is capped
  // at UINT32_MAX.
  uint64_t n = size / kChunkSize + (size % kChunkSize ? 1 : 0);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

FileTransfers new_file_transfers(std::unique_ptr<TransferStorage> storage) {
  return new_file_transfers(std::move(storage), base::random_counter_start());
}

FileTransfers new_file_transfers(std::unique_ptr<TransferStorage> storage, uint32_t start) {
  FileTransfers ft;
  ft.storage = std::move(storage);
  ft.last_id = start;
  return ft;
}

uint32_t file_transfer_offer(FileTransfers& ft, std::string name, std::unique_ptr<FileSource> source, uint64_t size,
                             uint8_t kind, SessionTime now) {
  // Pre-increment, so the first id is start + 1; the counter wraps at 2^32.
  uint32_t id = ++ft.last_id;
  OutgoingTransfer t;
  t.name = std::move(name);
  t.chunk_count = chunk_count_for(size);
  t.acked.assign(t.chunk_count, 0);
  // All timers start at offer time, so the 15 s silence limit counts from the offer.
  t.last_ack_at = t.offer_sent_at = t.progress_at = now;
  t.source = std::move(source);
  t.size = size;
  t.id = id;
  t.kind = kind;
  ft.messages.push_back(proto::FileOffer{id, static_cast<proto::TransferKind>(kind), size, t.name});
  ft.events.push_back(TransferProgress{t.name, 0, size, id, kind, false});
  ft.outgoing.emplace(id, std::move(t));
  return id;
}

void file_transfer_handle_message(FileTransfers& ft, const proto::ControlMessage& message, SessionTime now) {
  // Completions are applied first, so the message meets the transfer in its current state.
  take_storage_completions(ft);
  if (auto* m = std::get_if<proto::FileOffer>(&message)) {
    on_file_offer(ft, *m, now);
  } else if (auto* m = std::get_if<proto::FileChunk>(&message)) {
    on_file_chunk(ft, *m, now);
  } else if (auto* m = std::get_if<proto::FileAck>(&message)) {
    on_file_ack(ft, *m, now);
  } else if (auto* m = std::get_if<proto::FileCancel>(&message)) {
    on_file_cancel(ft, m->transfer_id);
  }
}

void file_transfer_tick(FileTransfers& ft, SessionTime now) {
  take_storage_completions(ft);
  for (auto it = ft.outgoing.begin(); it != ft.outgoing.end();) {
    // The next iterator is taken before the tick because a tick may erase the current entry.
    auto next = std::next(it);
    tick_outgoing(ft, it, now);
    it = next;
  }
  for (auto it = ft.incoming.begin(); it != ft.incoming.end();) {
    auto next = std::next(it);
    tick_incoming(ft, it, now);
    it = next;
  }
}

void file_transfer_cancel(FileTransfers& ft, uint32_t id) {
  // Cancels both directions for the id and tells the peer about each.
  if (auto it = ft.outgoing.find(id); it != ft.outgoing.end())
    fail_outgoing_transfer(ft, it, TransferError::of(TransferError::Kind::Canceled), true);
  if (auto it = ft.incoming.find(id); it != ft.incoming.end()) {
    IncomingTransfer t = std::move(it->second);
    ft.incoming.erase(it);
    ft.storage->discard(id);
    queue_cancel(ft, id);
    ft.events.push_back(TransferFailed{t.name, TransferError::of(TransferError::Kind::Canceled), id, true});
  }
}

void file_transfer_abort_all(FileTransfers& ft, std::string_view reason) {
  // No cancel messages are queued here; only failure events are reported.
  while (!ft.outgoing.empty())
    fail_outgoing_transfer(ft, ft.outgoing.begin(), TransferError::other(std::string(reason)), false);
  while (!ft.incoming.empty()) {
    auto it = ft.incoming.begin();
    IncomingTransfer t = std::move(it->second);
    ft.incoming.erase(it);
    ft.storage->discard(t.id);
    ft.events.push_back(TransferFailed{t.name, TransferError::other(std::string(reason)), t.id, true});
  }
}

}  // namespace vt::transfer
