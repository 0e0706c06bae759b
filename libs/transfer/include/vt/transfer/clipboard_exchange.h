#pragma once
// Clipboard text between the viewer and the host over one connection.
//
// A text is cut into numbered chunks of at most 1000 bytes under a sequence
// number; the receiver joins them and acknowledges the number; the sender
// repeats unacknowledged texts (every third connection tick) for 10 s. The
// same object serves both directions. Pure logic on the connection's thread.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/base/clock.h"
#include "vt/proto/messages.h"

namespace vt::transfer {

inline constexpr std::size_t kClipboardTextLimit = 262144;  // bytes of UTF-8 sent
inline constexpr std::size_t kClipboardChunkSize = 1000;
inline constexpr uint16_t kClipboardMaxChunks = 263;         // 262144 / 1000, rounded up
inline constexpr std::size_t kClipboardHistory = 4;          // texts repeated until acknowledged
inline constexpr std::size_t kClipboardPending = 4;          // texts being received at once
inline constexpr std::size_t kClipboardCompleted = 32;       // sequence numbers remembered as done

struct ClipboardItem {
  std::vector<std::vector<uint8_t>> pieces;
  base::SessionTime sent_at{};
  uint32_t seq = 0;
};

struct PendingClipboard {
  std::map<uint16_t, std::vector<uint8_t>> chunks;
  uint16_t total = 0;  // the count every chunk of this text must carry
};

struct ClipboardExchange {
  std::deque<ClipboardItem> history;
  std::deque<uint32_t> pending_order;
  std::deque<uint32_t> completed;
  std::map<uint32_t, PendingClipboard> pending;
  uint32_t seq = 0;
};

struct ReceivedClipboard {
  std::optional<proto::ClipboardAck> ack;
  std::optional<std::string> text;
};

// An empty exchange whose first text is sent under a random start plus one.
ClipboardExchange clipboard_sync_new();
ClipboardExchange clipboard_sync_new(uint32_t start);

// The chunks to send now for a text copied on this computer.
std::vector<proto::ClipboardChunk> push_local_clipboard(ClipboardExchange& cx, std::string_view text,
                                                        base::SessionTime now);

// The chunks of every text still waiting for its acknowledgement (texts older than 10 s are dropped first).
std::vector<proto::ClipboardChunk> resend_pending_clipboard(ClipboardExchange& cx, base::SessionTime now);

// The peer holds the text with this sequence number.
void ack_clipboard(ClipboardExchange& cx, uint32_t sequence);

// One chunk from the peer: maybe an acknowledgement to send and a complete text.
ReceivedClipboard receive_clipboard_chunk(ClipboardExchange& cx, const proto::ClipboardChunk& chunk);

}  // namespace vt::transfer
