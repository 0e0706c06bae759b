#pragma once
// What the file-transfer machine reads from, writes to and reports.
//
// `FileSource` gives the bytes of an outgoing transfer; `TransferStorage`
// takes the bytes of an incoming one. Both are called only from the thread
// that owns the connection's `FileTransfers` (which may hand the disk work to
// a thread of its own).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vt/proto/content_messages.h"

namespace vt::transfer {

// Chunk size of every transfer: chunk i covers bytes [1100 i, min(1100 (i+1), size)).
inline constexpr uint32_t kChunkSize = 1100;

using proto::TransferKind;

// The name under which a clipboard picture travels.
inline constexpr const char* kClipboardPictureName = "Image.png";

// Why a transfer ended without success.
struct TransferError {
  enum class Kind {
    Canceled,
    DeclinedByPeer,
    CanceledByPeer,
    NotResponding,
    Interrupted,
    WriteFailed,
    SourceChanged,
    IncompleteFile,
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // only for `Other`: why the connection ended

  static TransferError of(Kind k) { return TransferError{k, {}}; }
  static TransferError other(std::string reason) { return TransferError{Kind::Other, std::move(reason)}; }
  friend bool operator==(const TransferError&, const TransferError&) = default;
};

// The variant's name ("Canceled", ...); `Other` gives `Other("reason")`.
std::string debug_name(const TransferError& e);

struct TransferProgress {
  std::string name;
  uint64_t done = 0;
  uint64_t size = 0;
  uint32_t id = 0;
  uint8_t kind = 0;
  bool incoming = false;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
struct TransferReceived {
  std::string name;
  uint32_t id = 0;
  uint8_t kind = 0;
  friend bool operator==(const TransferReceived&, const TransferReceived&) = default;
};
struct TransferSent {
  std::string name;
  uint32_t id = 0;
  friend bool operator==(const TransferSent&, const TransferSent&) = default;
};
struct TransferFailed {
  std::string name;
  TransferError error;
  uint32_t id = 0;
  bool incoming = false;
  friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};

// What `FileTransfers` reports to its owner.
using TransferEvent = std::variant<TransferProgress, TransferReceived, TransferSent, TransferFailed>;

// The bytes of an outgoing transfer.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Exactly the bytes [offset, offset + length), or nothing when they cannot be given.
  virtual std::optional<std::vector<uint8_t>> read_at(uint64_t offset, std::size_t length) = 0;
  // Called once when the outgoing transfer ends, whatever the outcome.
  virtual void close() = 0;
};

// Where the receiving side stores incoming bytes. A storage may do its disk
// work later, away from the caller's thread: `finish` then answers none and
// the result comes back through `take_completions`, as does a chunk that
// `write_at` took but could not write after all.
class TransferStorage {
 public:
  struct Finished {
    bool ok = false;
    uint64_t stored_length = 0;
  };
  // Work of the storage that ended after the call that started it.
  struct Completion {
    uint32_t id = 0;
    // The result of a `finish` that answered none; none: a chunk taken by
    // `write_at` could not be written.
    std::optional<Finished> finished;
  };
  virtual ~TransferStorage() = default;
  // Prepare to receive; false refuses the transfer.
  virtual bool open(uint32_t id, const std::string& name, uint8_t kind) = 0;
  // Store a chunk at its offset; false is a write failure.
  virtual bool write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Whether a chunk of `id` is taken now; false while the storage is behind
  // (the chunk is then left unacknowledged, and the sender sends it again).
  virtual bool accepting(uint32_t id) {
    (void)id;
    return true;
  }
  // Make the received data final: the result now, or none when it comes
  // later as a `Completion`.
  virtual std::optional<Finished> finish(uint32_t id) = 0;
  // Throw away everything held for the id, a finish under way included.
  virtual void discard(uint32_t id) = 0;
  // The completions since the last call, in order.
  virtual std::vector<Completion> take_completions() { return {}; }
};

// The name a received file is stored under: '/', '\' and ':' become '-',
// Unicode white space is trimmed from both ends, leading dots are removed, and
// "File" stands for an empty result. Further, so that the name can be stored,
// printed and shown safely on Linux and Windows alike: control characters
// (C0, DEL, C1), bidirectional formatting characters and the characters
// Windows refuses (< > " | ? *) become '-'; a Windows device name (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, COM and LPT with a superscript
// 1-3; with any extension, any letter case) gets a
// leading '_'; at most 200 characters and 255 bytes are kept, whole characters
// only, the extension kept; dots and blanks at the end are removed.
std::string sanitize_file_name(std::string_view offered);

}  // namespace vt::transfer
