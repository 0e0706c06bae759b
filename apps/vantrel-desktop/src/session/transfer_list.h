#pragma once
// The file transfers of a host session window: one row per file sent or
// received, changed by the session's transfer events and pruned a few
// seconds after it finished.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "text/text_tables.h"
#include "vt/base/locked.h"
#include "vt/client/session_event.h"

namespace vt::app {

struct TransferState {
  struct InProgress {
    uint64_t done = 0;
    uint64_t total = 0;
  };
  struct Done {
    std::optional<std::filesystem::path> path;  // a received file's saved path
  };
  struct Failed {
    std::string text;
  };
  std::variant<InProgress, Done, Failed> value;
};

struct TransferRow {
  std::string name;
  TransferState state;
  std::optional<uint32_t> id;  // none until the session numbers an offered file
  std::chrono::steady_clock::time_point changed;
  bool incoming = false;
};

// What the transfer panel asks for after drawing.
struct TransferRowAction {
  struct Cancel {
    uint32_t id = 0;
  };
  struct Reveal {
    std::filesystem::path path;
  };
  std::variant<Cancel, Reveal> value;
};

// The last failure of "Show in Folder", written by its worker thread.
using RevealError = std::shared_ptr<base::Locked<std::optional<std::string>>>;

// Finished rows are listed this long after their last change.
inline constexpr std::chrono::seconds kFinishedTransferShown{8};

// The row of a numbered transfer in that direction, appended when missing.
TransferRow& transfer_row_for(std::vector<TransferRow>& rows, uint32_t id, const std::string& name, bool incoming,
                              std::chrono::steady_clock::time_point now);
// A file offered to the host, before the session numbered it.
void push_transfer_row(std::vector<TransferRow>& rows, std::string name, std::chrono::steady_clock::time_point now);
// Applies a transfer event; false (and nothing changed) for any other event.
bool apply_transfer_event(std::vector<TransferRow>& rows, const client::SessionEvent& event, Language language,
                          std::chrono::steady_clock::time_point now);
// Removes rows finished 8 s or more ago, keeping the order.
void prune_finished_transfers(std::vector<TransferRow>& rows, std::chrono::steady_clock::time_point now);
// The text shown for a transfer that ended with `error`.
std::string transfer_error_text(Language language, const transfer::TransferError& error);

// Dropped paths sorted: the names of folders (which can't be sent) and the
// regular files; anything else is ignored.
struct DroppedPaths {
  std::vector<std::string> folders;
  std::vector<std::filesystem::path> files;
};
DroppedPaths split_dropped_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace vt::app
