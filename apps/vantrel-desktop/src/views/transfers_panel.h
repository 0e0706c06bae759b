#pragma once
// The host session window's file transfers: the panel of the newest rows with
// Cancel and Show in Folder, files dropped on the window, and what a row's
// button asks for.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "session/host_session.h"
#include "session/transfer_list.h"
#include "views/view_context.h"

namespace vt::app {

inline constexpr const char* kTransfersPanelId = "transfers";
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

// Carries out a row's action: Cancel is sent to the session; Reveal runs off
// this thread and leaves a failure in the window's `reveal_error` (then calls
// `repaint`).
void run_transfer_action(HostSessionWindow& window, TransferRowAction action,
                         std::shared_ptr<const std::function<void()>> repaint);

// The host's details say it takes no files.
bool host_refuses_files(const HostSessionWindow& window);

// The view's file-transfer steps for the picture area [a_min, a_max): files
// dropped this frame (once the stream started, while the session is open),
// the "transfers" panel in the area's bottom-right corner with its action,
// and a failed "Show in Folder" turned into the banner.
void transfer_layers(const SessionViewContext& ctx, HostSessionWindow& window, ImVec2 a_min, ImVec2 a_max,
                     std::chrono::steady_clock::time_point now);

}  // namespace vt::app
