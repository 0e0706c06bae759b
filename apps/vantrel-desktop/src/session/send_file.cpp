/*
 * Offers a local file to a session's host after checking that it exists, is a regular file, has a
 * size and can be opened. Any failure returns its text and sends no command.
 */
#include "session/send_file.h"

#include <system_error>
#include <utility>

#include "vt/base/utf8.h"
#include "vt/client/receive_store.h"
#include "vt/client/session_command.h"

namespace vt::app {

std::expected<void, std::string> send_file(client::SessionHandle& session, const std::filesystem::path& path,
                                           std::optional<std::string> name) {
  std::error_code ec;
  // std::filesystem::status follows symbolic links, so a link to a regular file is accepted.
  auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(std::string("not a regular file"));
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  auto source = client::FileSourceFile::open(path);
  if (!source) return std::unexpected(std::string("can't be opened for reading"));
  std::string shown = name.value_or(base::utf8_from_path(path.filename()));
  // A path without a file name, for example one ending in a separator, is shown as "File".
  if (shown.empty()) shown = "File";
  session.send(client::SessionCommand::SendFile{std::move(shown), std::move(source), size});
  return {};
}

}  // namespace vt::app
