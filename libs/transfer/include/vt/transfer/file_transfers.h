#pragma once
// The file-transfer state machine of one Selka connection.
//
// Files go both ways at once over `FileOffer`, `FileChunk`, `FileAck` and
// `FileCancel`. Each side numbers the transfers it sends (an outgoing and an
// incoming transfer may carry the same id). The sender keeps a congestion
// window of chunks in flight and resends chunks it declares lost; the receiver
// writes every chunk straight to its `TransferStorage` and acknowledges what
// it holds. A storage that is behind leaves chunks unacknowledged; one that
// finishes later holds the final acknowledgement back until the data is final
// (its completions are taken on every message and tick). Pure logic: the
// owner (the connection) passes the time in, feeds received file messages,
// ticks it, and after each call drains `messages` (to send sealed) and
// `events` (to report). Used on one thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/base/clock.h"
#include "vt/proto/messages.h"
#include "vt/transfer/types.h"

namespace vt::transfer {

using base::SessionTime;

// Limits of the receiving side.
inline constexpr uint64_t kMaxPictureSize = 64ull << 20;       // kind 2: a clipboard picture
inline constexpr uint64_t kMaxFileSize = 4ull << 30;           // any other kind
inline constexpr uint64_t kMaxIncomingTotal = 8ull << 30;      // all active incoming transfers together
inline constexpr std::size_t kMaxIncomingTransfers = 4;
inline constexpr std::size_t kFinishedRemembered = 64;

// Sending side.
inline constexpr double kInitialWindow = 64.0;
inline constexpr double kMinWindowAfterCut = 16.0;
inline constexpr double kMaxWindow = 2048.0;
inline constexpr double kSlowStartLimit = 512.0;

// Chunks of a transfer of `size` bytes: ceil(size / 1100), capped at 0xFFFFFFFF.
uint32_t chunk_count_for(uint64_t size);

struct OutgoingTransfer {
  std::string name;
  std::vector<uint8_t> acked;
  SessionTime last_ack_at{};
  SessionTime offer_sent_at{};
  SessionTime progress_at{};
  std::optional<SessionTime> window_cut_at;
  std::unique_ptr<FileSource> source;
  std::unordered_map<uint32_t, SessionTime> in_flight;
  uint64_t size = 0;
  std::set<uint32_t> retransmit;
  double window = kInitialWindow;
  uint32_t id = 0;
  uint32_t chunk_count = 0;
  uint32_t acked_count = 0;
  uint32_t contiguous_acked = 0;
  uint32_t next_chunk = 0;
  uint8_t kind = 0;
  bool accepted = false;
};

struct IncomingTransfer {
  std::string name;
  std::vector<uint8_t> held;
  SessionTime last_chunk_at{};
  std::optional<SessionTime> ack_sent_at;
  SessionTime progress_at{};
  uint64_t size = 0;
  uint32_t id = 0;
  uint32_t chunk_count = 0;
  uint32_t contiguous = 0;
  uint32_t received = 0;
  uint32_t since_ack = 0;
  uint32_t last_index = 0;
  uint8_t kind = 0;
  bool finishing = false;  // every chunk is held; the storage's `finish` has not answered yet
};

struct FileTransfers {
  std::deque<std::pair<uint32_t, uint32_t>> finished;  // (id, chunk count), oldest first
  std::vector<proto::ControlMessage> messages;
  std::vector<TransferEvent> events;
  std::unique_ptr<TransferStorage> storage;
  std::chrono::nanoseconds rtt = std::chrono::milliseconds(50);
  std::map<uint32_t, OutgoingTransfer> outgoing;
  std::map<uint32_t, IncomingTransfer> incoming;
  uint32_t last_id = 0;

  bool active() const { return !outgoing.empty() || !incoming.empty(); }
  std::vector<proto::ControlMessage> take_messages() { return std::exchange(messages, {}); }
  std::vector<TransferEvent> take_events() { return std::exchange(events, {}); }
};

// An empty machine over `storage`; the first id handed out is a random start
// in 1..=0x7FFFFFFF plus one.
FileTransfers new_file_transfers(std::unique_ptr<TransferStorage> storage);
// The same with a chosen counter start (tests).
FileTransfers new_file_transfers(std::unique_ptr<TransferStorage> storage, uint32_t start);

// Starts an outgoing transfer and returns its id.
uint32_t file_transfer_offer(FileTransfers& ft, std::string name, std::unique_ptr<FileSource> source, uint64_t size,
                             uint8_t kind, SessionTime now);

// Feeds one received message; anything but the four file messages is ignored.
void file_transfer_handle_message(FileTransfers& ft, const proto::ControlMessage& message, SessionTime now);

// Timers of every transfer: offers repeated, losses declared, windows sent,
// acknowledgements repeated, progress reported, dead transfers ended.
void file_transfer_tick(FileTransfers& ft, SessionTime now);

// Cancels the outgoing and the incoming transfer with `id`, if any.
void file_transfer_cancel(FileTransfers& ft, uint32_t id);

// Ends every transfer with `Other(reason)`; nothing is sent.
void file_transfer_abort_all(FileTransfers& ft, std::string_view reason);

}  // namespace vt::transfer
