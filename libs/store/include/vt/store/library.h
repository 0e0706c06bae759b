#pragma once
// The user's library: saved computers in list order, a small settings map and
// the path of "computers.json" (none for a library kept in memory, which is
// never written).
//
// Used on the GUI thread only; no lock. Every operation that changes the
// library saves the whole file at once, before it returns; when that save
// fails the change stays in memory and the next successful save writes it.
// Computers are looked up by id byte for byte, first match in list order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vt/store/computer.h"
#include "vt/store/library_file.h"

namespace vt::store {

inline constexpr std::string_view kLibraryFileName = "computers.json";
// Settings keys in use: "reconnectLast" = "1" reconnects to the most recent
// computer at launch; "audio" = "0" turns sound off.
inline constexpr std::string_view kSettingReconnectLast = "reconnectLast";
inline constexpr std::string_view kSettingAudio = "audio";

using IoResult = std::expected<void, std::error_code>;

// A library revision that no library of this process had before.
uint64_t new_library_revision();

struct Library {
  std::vector<Computer> computers;
  std::optional<std::filesystem::path> file_path;
  Settings settings;
  // Where an unreadable library file was moved when it was opened (none when
  // it was read, missing, or could not be moved).
  std::optional<std::filesystem::path> set_aside;
  // Why the file may not be written, when it could not be opened (a folder in
  // its place, no permission to read it): every save fails with this error,
  // so a file that was not read is never replaced and no change is reported
  // as saved.
  std::optional<std::error_code> unwritable;
  // The text of the latest failed save, "<file path>: <reason>", until the
  // window takes it (`take_failed_save`) to show it.
  mutable std::optional<std::string> failed_save;
  // Which state of the computers and settings this is. Every change reaches
  // `save_library` (the rule above), which gives the library a new revision,
  // also when the write fails; a library starts with a revision of its own,
  // so one put in the place of another counts as a change too. Whoever keeps
  // something made from the computers keeps the revision it read with it.
  mutable uint64_t revision = new_library_revision();

  // Sets (value) or removes (none) a setting, then saves in every case.
  IoResult set_setting(std::string_view key, std::optional<std::string_view> value);
  // The computer with the largest `lastConnected` (the later one in the list
  // on a tie), or none when no computer was ever connected.
  const Computer* most_recent_computer() const;
  // Clears `hostKey` and `selkaServiceName` of every computer whose host key
  // equals `key` without regard to ASCII case; saves only when one changed.
  IoResult forget_host_key(std::string_view key);
  // Takes the first computer with `id` out of the list and saves; none (and
  // nothing written) when no computer has that id.
  std::expected<std::optional<Computer>, std::error_code> remove_computer(std::string_view id);
  // The computers whose lower-cased name or host contains the trimmed,
  // lower-cased query, most recently connected first, then by lower-cased name.
  std::vector<const Computer*> search_computers(std::string_view query) const;
  // Replaces the first computer with the same id in place, else appends; saves.
  IoResult upsert_computer(Computer computer);
  // Appends a copy with a new id, the name followed by a blank and `suffix`,
  // and no `lastConnected`; saves. None when no computer has that id.
  std::expected<std::optional<Computer>, std::error_code> duplicate_computer(std::string_view id,
                                                                             std::string_view suffix);
};

// Opens "computers.json" in `data_dir` (created with its parents when
// missing). A missing file gives an empty library with the path; a file that
// is not a valid library (or no regular file, or too large: see
// `base::read_file`) is moved aside as "computers.unreadable" (never over an
// earlier copy) and the library starts empty with the path; any other I/O
// error is returned.
std::expected<Library, std::error_code> open_library(const std::filesystem::path& data_dir);

// Gives the library a new `revision`, then writes the whole library to its
// file (nothing, successfully, without a path). A library that is
// `unwritable` fails with that error. A failure is also kept as `failed_save`.
IoResult save_library(const Library& library);

// The library of a data folder whose file could not be opened with `error`:
// empty, with the file's path, and `unwritable` with that error.
Library unopened_library(const std::filesystem::path& data_dir, std::error_code error);

// The text of the latest failed save of `library`, once.
std::optional<std::string> take_failed_save(const Library& library);

// A deep copy of the computer list.
std::vector<Computer> snapshot_computers(const Library& library);

// The ordering of search results: later `lastConnected` first (absent is the
// smallest), then lower-cased names byte-wise.
bool computer_search_is_less(const Computer& a, const Computer& b);

}  // namespace vt::store
