/*
 * Keeps the rows of a session's file transfer list up to date from session events, and sorts
 * dropped paths into files and folder names. Rows are matched by transfer id together with
 * direction. An outgoing row can start without an id when it is pushed, and gains one when a
 * TransferStarted with the same name arrives. Each state change stamps the row's time. Finished
 * rows stay until kFinishedTransferShown has passed since then, and prune_finished_transfers
 * removes them.
 */
#include "session/transfer_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "vt/base/utf8.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

using Clock = std::chrono::steady_clock;

template <typename S>
void set_state(TransferRow& row, S value, Clock::time_point now) {
  // The time stamp set with every state is what prune_finished_transfers measures from.
  row.state.value = std::move(value);
  row.changed = now;
}

}  // namespace

TransferRow& transfer_row_for(std::vector<TransferRow>& rows, uint32_t id, const std::string& name, bool incoming,
                              Clock::time_point now) {
  // The same id in the other direction is a different row, so both fields must match. With no
  // match, a new in-progress row is appended. The reference returned stops being valid after a
  // later push_back.
  for (TransferRow& row : rows) {
    if (row.id == id && row.incoming == incoming) return row;
  }
  rows.push_back(TransferRow{name, {TransferState::InProgress{}}, id, now, incoming});
  return rows.back();
}

void push_transfer_row(std::vector<TransferRow>& rows, std::string name, Clock::time_point now) {
  // The id stays empty until a TransferStarted or TransferFailed of the same name claims the row.
  rows.push_back(TransferRow{std::move(name), {TransferState::InProgress{}}, std::nullopt, now, false});
}

std::string transfer_error_text(Language language, const transfer::TransferError& error) {
  using Kind = transfer::TransferError::Kind;
  // Several kinds share one text. Other falls out of the switch to the interrupted text followed
  // by the error's own text, as in "<interrupted>: <text>".
  switch (error.kind) {
    case Kind::Canceled: return std::string(tr(language, UiText::TransferCanceled));
    case Kind::DeclinedByPeer:
    case Kind::CanceledByPeer: return std::string(tr(language, UiText::TransferDeclined));
    case Kind::NotResponding:
    case Kind::Interrupted: return std::string(tr(language, UiText::TransferInterrupted));
    case Kind::WriteFailed: return std::string(tr(language, UiText::TransferWriteFailed));
    case Kind::SourceChanged:
    case Kind::IncompleteFile: return std::string(tr(language, UiText::TransferSourceChanged));
    case Kind::Other: break;
  }
  return fmt::format("{}: {}", tr(language, UiText::TransferInterrupted), error.text);
}

bool apply_transfer_event(std::vector<TransferRow>& rows, const client::SessionEvent& event, Language language,
                          Clock::time_point now) {
  using E = client::SessionEvent;
  // True for the four transfer events, even ones left unlisted; false for any other event.
  return std::visit(
      base::Overloaded{
          [&](const E::TransferStarted& e) {
            if (e.kind != 1) return true;  // a clipboard picture: not listed
            if (!e.incoming) {
              // Only when no outgoing row already has this id, the first unnumbered row with the
              // same name takes it. Two drops of one name are claimed in list order.
              const bool numbered = std::ranges::any_of(
                  rows, [&](const TransferRow& r) { return !r.incoming && r.id == e.transfer_id; });
              if (!numbered) {
                auto it = std::ranges::find_if(rows, [&](const TransferRow& r) { return !r.id && r.name == e.name; });
                if (it != rows.end()) it->id = e.transfer_id;
              }
            }
            // This reuses the claimed or matching row, or creates one, and replaces its state with
            // the reported progress.
            set_state(transfer_row_for(rows, e.transfer_id, e.name, e.incoming, now),
                      TransferState::InProgress{e.done, e.size}, now);
            return true;
          },
          [&](const E::FileReceived& e) {
            // A stored result that is not a ReceivedFile leaves the row as it was, though the
            // event still counts as handled.
            if (const auto* file = std::get_if<client::ReceivedFile>(&e.stored)) {
              set_state(transfer_row_for(rows, e.transfer_id, e.name, true, now), TransferState::Done{file->path},
                        now);
            }
            return true;
          },
          [&](const E::FileSent& e) {
            set_state(transfer_row_for(rows, e.transfer_id, e.name, false, now), TransferState::Done{}, now);
            return true;
          },
          [&](const E::TransferFailed& e) {
            TransferState::Failed failed{transfer_error_text(language, e.error)};
            if (e.transfer_id) {
              set_state(transfer_row_for(rows, *e.transfer_id, e.name, e.incoming, now), std::move(failed), now);
              return true;
            }
            // Without an id, the failure lands on the first unnumbered row with this name (a send
            // that never got its id), or else on a new row without an id.
            auto it = std::ranges::find_if(rows, [&](const TransferRow& r) { return !r.id && r.name == e.name; });
            if (it != rows.end()) {
              set_state(*it, std::move(failed), now);
            } else {
              rows.push_back(TransferRow{e.name, {std::move(failed)}, std::nullopt, now, e.incoming});
            }
            return true;
          },
          [](const auto&) { return false; },
      },
      event.value);
}

void prune_finished_transfers(std::vector<TransferRow>& rows, Clock::time_point now) {
  std::erase_if(rows, [now](const TransferRow& r) {
    if (std::holds_alternative<TransferState::InProgress>(r.state.value)) return false;
    // A change time later than now keeps the row instead of measuring a negative age.
    if (now < r.changed) return false;
    // The age is truncated to whole seconds, so 4.9 s counts as 4 s.
    return std::chrono::duration_cast<std::chrono::seconds>(now - r.changed) >= kFinishedTransferShown;
  });
}

DroppedPaths split_dropped_paths(const std::vector<std::filesystem::path>& paths) {
  DroppedPaths out;
  for (const auto& p : paths) {
    std::error_code ec;
    // The error_code form skips missing or unreadable paths instead of throwing.
    const auto status = std::filesystem::status(p, ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      // A path ending in a separator, such as "C:/photos/", has no filename, so its parent gives
      // "photos". When that is empty too, the whole path is used.
      const auto name = p.has_filename() ? p.filename() : p.parent_path().filename();
      out.folders.push_back(base::utf8_from_path(name.empty() ? p : name));
    } else if (std::filesystem::is_regular_file(status)) {
      out.files.push_back(p);
    }
  }
  return out;
}

}  // namespace vt::app
