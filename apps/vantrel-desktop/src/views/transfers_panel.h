#pragma once
// The host session window's file transfers: the panel of the newest rows with
// Cancel and Show in Folder, files dropped on the window, and what a row's
// button asks for.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host_session.h"
#include "app/transfer_list.h"
#include "vt/base/locked.h"

namespace vt::app {

inline constexpr float kTransferPanelWidth = 300.0f;
inline constexpr size_t kTransferPanelRows = 5;

// The panel's body (drawn only when there are rows): the 5 newest rows,
// newest first. A click fills `action`.
void transfers_panel_ui(const std::vector<TransferRow>& rows, Language language,
                        std::optional<TransferRowAction>& action);

// Files dropped on the window: each regular file gets a row and is offered to
// the host; a file that can't be opened fails at once with its own reason.
// Returns the banner for dropped folders, which can't be sent.
std::optional<std::string> send_dropped_files(HostSessionWindow& window, const std::vector<std::filesystem::path>& paths,
                                              Language language, std::chrono::steady_clock::time_point now);

// The last failure of "Show in Folder", written by its worker thread.
using RevealError = std::shared_ptr<base::Locked<std::optional<std::string>>>;

// Carries out a row's action: Cancel is sent to the session; Reveal runs off
// this thread and leaves a failure in `error` (then calls `repaint`).
void run_transfer_action(HostSessionWindow& window, TransferRowAction action, const RevealError& error,
                         std::shared_ptr<const std::function<void()>> repaint);

}  // namespace vt::app
