#pragma once
// Offering a file to the host of a session (the App's transfers panel and
// the headless host test).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vt/client/session_handle.h"

namespace vt::app {

// Offers the file at `path` to the host: opens it, takes its size and its
// name (`name`, else the path's file name, else "File") and sends
// `SessionCommand::SendFile`. A file that cannot be opened or measured sends
// nothing and returns its error text; the outcome of the transfer shows up
// later as `FileSent` or `TransferFailed`.
std::expected<void, std::string> send_file(client::SessionHandle& session, const std::filesystem::path& path,
                                           std::optional<std::string> name = std::nullopt);

}  // namespace vt::app
