/*
 * Cuts local clipboard text into numbered chunks and joins the peer's chunks back into text.
 * `push_local_clipboard` gives each text the next sequence number and keeps it in a short history.
 * `resend_pending_clipboard` drops history items older than `kRepeatFor` and emits every remaining
 * chunk again, and `ack_clipboard` removes the acknowledged item. `receive_clipboard_chunk`
 * gathers chunks per sequence in `pending`, whose arrival order `pending_order` bounds. It also
 * remembers completed numbers, so that a repeated text is acknowledged again without being
 * delivered twice.
 */
#include "vt/transfer/clipboard_exchange.h"

#include <algorithm>

#include "vt/base/random.h"
#include "vt/base/utf8.h"

namespace vt::transfer {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kRepeatFor = 10s;

void append_chunks(const ClipboardItem& item, std::vector<proto::ClipboardChunk>& out) {
  auto total = static_cast<uint16_t>(item.pieces.size());
  for (uint16_t i = 0; i < total; ++i) out.push_back(proto::ClipboardChunk{item.seq, i, total, item.pieces[i]});
}

bool contains(const std::deque<uint32_t>& d, uint32_t v) { return std::find(d.begin(), d.end(), v) != d.end(); }

// Removes the sequence from both the map and the order queue so that the two stay in step.
void forget_pending(ClipboardExchange& cx, uint32_t seq) {
  cx.pending.erase(seq);
  cx.pending_order.erase(std::remove(cx.pending_order.begin(), cx.pending_order.end(), seq), cx.pending_order.end());
}

}  // namespace

ClipboardExchange clipboard_sync_new() { return clipboard_sync_new(base::random_counter_start()); }

ClipboardExchange clipboard_sync_new(uint32_t start) {
  ClipboardExchange cx;
  cx.seq = start;
  return cx;
}

std::vector<proto::ClipboardChunk> push_local_clipboard(ClipboardExchange& cx, std::string_view text,
                                                        base::SessionTime now) {
  auto bytes = base::cut_bytes(text, kClipboardTextLimit);
  ClipboardItem item;
  // Example: 2500 bytes give pieces of 1000, 1000 and 500 bytes; the last piece is shorter.
  for (std::size_t off = 0; off < bytes.size(); off += kClipboardChunkSize) {
    auto piece = bytes.substr(off, kClipboardChunkSize);
    item.pieces.emplace_back(piece.begin(), piece.end());
  }
  // An empty text still travels as one empty chunk with total 1, because the receiver rejects a
  // total of 0.
  if (item.pieces.empty()) item.pieces.emplace_back();
  item.sent_at = now;
  // Pre-increment: the first text is sent under start + 1.
  item.seq = ++cx.seq;
  cx.history.push_back(std::move(item));
  while (cx.history.size() > kClipboardHistory) cx.history.pop_front();
  std::vector<proto::ClipboardChunk> out;
  append_chunks(cx.history.back(), out);
  return out;
}

std::vector<proto::ClipboardChunk> resend_pending_clipboard(ClipboardExchange& cx, base::SessionTime now) {
  // The `now > sent_at` guard makes a clock reading earlier than `sent_at` count as no time
  // passed, so the item is kept.
  std::erase_if(cx.history, [&](const ClipboardItem& item) { return now > item.sent_at && now - item.sent_at > kRepeatFor; });
  std::vector<proto::ClipboardChunk> out;
  for (const auto& item : cx.history) append_chunks(item, out);
  return out;
}

void ack_clipboard(ClipboardExchange& cx, uint32_t sequence) {
  std::erase_if(cx.history, [&](const ClipboardItem& item) { return item.seq == sequence; });
}

ReceivedClipboard receive_clipboard_chunk(ClipboardExchange& cx, const proto::ClipboardChunk& chunk) {
  // A sequence that is already complete is acknowledged again, so the sender stops repeating it,
  // but its text is not returned a second time.
  if (contains(cx.completed, chunk.sequence)) return {proto::ClipboardAck{chunk.sequence}, std::nullopt};
  if (chunk.total == 0 || chunk.index >= chunk.total || chunk.total > kClipboardMaxChunks ||
      chunk.data.size() > kClipboardChunkSize)
    return {};
  auto it = cx.pending.find(chunk.sequence);
  if (it == cx.pending.end()) {
    cx.pending_order.push_back(chunk.sequence);
    // At most four texts are gathered at once; the oldest partial one is thrown away with its
    // chunks.
    if (cx.pending_order.size() > kClipboardPending) {
      cx.pending.erase(cx.pending_order.front());
      cx.pending_order.pop_front();
    }
    it = cx.pending.emplace(chunk.sequence, PendingClipboard{{}, chunk.total}).first;
  } else if (it->second.total != chunk.total) {
    // Chunks that disagree on the count cannot make one text: drop it rather
    // than deliver it with gaps.
    forget_pending(cx, chunk.sequence);
    return {};
  }
  PendingClipboard& p = it->second;
  // A repeated index overwrites the earlier bytes and does not add to the count.
  p.chunks[chunk.index] = chunk.data;
  // Since every index was checked to be below `total`, the map reaches `total` entries only when
  // indices 0..total-1 are all present.
  if (p.chunks.size() != chunk.total) return {};

  std::vector<uint8_t> joined;
  // The map iterates in ascending index order, so the pieces join in sending order.
  for (const auto& [index, bytes] : p.chunks) joined.insert(joined.end(), bytes.begin(), bytes.end());
  forget_pending(cx, chunk.sequence);
  cx.completed.push_back(chunk.sequence);
  while (cx.completed.size() > kClipboardCompleted) cx.completed.pop_front();
  return {proto::ClipboardAck{chunk.sequence}, base::utf8_lossy(joined)};
}

}  // namespace vt::transfer
