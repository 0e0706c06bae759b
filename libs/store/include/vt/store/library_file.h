#pragma once
// The computer library file "computers.json": its document, the strict reader
// and the byte-exact pretty writer, and the file operations the stores share
// (atomic replacement, moving an unreadable file aside).
//
// Layout written (two-space indentation, "\n" line ends, no final line feed):
//   {
//     "version": 1,
//     "computers": [ { ...twenty members in declared order... } ],
//     "settings": { ...keys in ascending byte order... }
//   }
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vt/store/computer.h"
#include "vt/store/strict_json.h"

namespace vt::store {

using Settings = std::map<std::string, std::string>;  // ordered by key, byte-wise

struct LibraryFile {
  uint32_t version = 0;  // read, then neither validated nor kept
  std::vector<Computer> computers;
  Settings settings;
};

// The whole content of "computers.json" as exactly one document (only JSON
// white space may follow; a byte-order mark is not skipped).
JsonResult<LibraryFile> library_file_from_json(std::string_view bytes);
// One document at the reader's position (object or array form).
JsonResult<LibraryFile> deserialize_library_file(JsonReader& reader);

// The file's bytes for these computers and settings (version 1).
std::string library_file_to_json(const std::vector<Computer>& computers, const Settings& settings);

// Replaces the file at `path` with `bytes` through a sibling temporary file,
// flushed to disk before the rename and the folder flushed after it: a crash
// leaves the old or the new file, never an empty or partial one. A failed
// attempt removes its temporary file.
// "<file path>: <reason>" (the reason alone without a path): how a failed
// read or write of a stored file is shown.
std::string io_error_text(const std::optional<std::filesystem::path>& path, std::error_code error);

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vt::store
