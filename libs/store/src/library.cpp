/*
 * Holds the saved computers and settings in a Library and keeps them on disk. open_library loads
 * the file, and every mutating method changes the in-memory list first and then calls
 * save_library. save_library writes the whole list and the settings atomically. A failed save
 * leaves the in-memory change in place and records a message that take_failed_save hands out once.
 * Each save stamps a new process-wide revision, whether or not anything is written.
 */
#include "vt/store/library.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "vt/base/files.h"
#include "vt/base/utf8.h"
#include "vt/store/text_case.h"

namespace vt::store {

namespace fs = std::filesystem;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Later first; absent counts as the smallest time.
int compare_last_connected(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (a == b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  // For 200 against 100 the result is -1, so the later time sorts first.
  return *a > *b ? -1 : 1;
}

}  // namespace

std::expected<Library, std::error_code> open_library(const fs::path& data_dir) {
  std::error_code ec;
  // Nothing is opened unless the data directory exists or can be created.
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec);
  Library library;
  library.file_path = data_dir / kLibraryFileName;
  // Saves cut short by a crash leave their temporary files; never read, they go now.
  base::remove_stale_temporaries(*library.file_path);
  auto bytes = base::read_file(*library.file_path);
  if (!bytes) {
    // A missing file is not an error: the library starts empty but keeps its path, so the first
    // save creates the file.
    if (bytes.error() == std::errc::no_such_file_or_directory) return library;
    // A refused file falls through with no bytes and is moved aside like one that does not parse.
    if (!base::is_refused_file(bytes.error())) return std::unexpected(bytes.error());
  }
  std::optional<LibraryFile> file;
  if (bytes) {
    if (auto read = library_file_from_json(*bytes)) file = std::move(*read);
  }
  if (!file) {
    // Kept for the user; the library starts empty and the next change writes
    // a fresh file.
    if (auto moved = base::move_aside(*library.file_path, "unreadable")) library.set_aside = std::move(*moved);
    return library;
  }
  library.computers = std::move(file->computers);
  library.settings = std::move(file->settings);
  return library;
}

std::vector<Computer> snapshot_computers(const Library& library) {
  std::vector<Computer> out;
  out.reserve(library.computers.size());
  for (const auto& c : library.computers) out.push_back(computer_clone(c));
  return out;
}

uint64_t new_library_revision() {
  // The counter is shared by all libraries in the process and starts at 1; relaxed ordering still
  // gives each caller a distinct value.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

IoResult save_library(const Library& library) {
  // The revision changes even when nothing is written. library is const, so revision and
  // failed_save can be changed through it only as mutable members.
  library.revision = new_library_revision();
  // A library without a file path saves nothing and reports success.
  if (!library.file_path) return {};
  IoResult result;
  // A library made by unopened_library fails every save with the error it was built with.
  if (library.unwritable) {
    result = std::unexpected(*library.unwritable);
  } else {
    auto computers = snapshot_computers(library);
    Settings settings = library.settings;
    result = write_atomic(*library.file_path, library_file_to_json(computers, settings));
  }
  if (!result) library.failed_save = io_error_text(library.file_path, result.error());
  return result;
}

Library unopened_library(const fs::path& data_dir, std::error_code error) {
  Library library;
  library.file_path = data_dir / kLibraryFileName;
  library.unwritable = error;
  return library;
}

// Returns the last save failure and clears it, so each message is handed out only once.
std::optional<std::string> take_failed_save(const Library& library) { return std::exchange(library.failed_save, {}); }

IoResult Library::set_setting(std::string_view key, std::optional<std::string_view> value) {
  if (value) {
    settings.insert_or_assign(std::string(key), std::string(*value));
  } else if (auto it = settings.find(std::string(key)); it != settings.end()) {
    settings.erase(it);
  }
  return save_library(*this);
}

const Computer* Library::most_recent_computer() const {
  const Computer* best = nullptr;
  for (const auto& c : computers) {
    if (!c.last_connected) continue;
    // With >=, a later computer with the same time replaces an earlier one; computers that were
    // never connected are skipped.
    if (!best || *c.last_connected >= *best->last_connected) best = &c;
  }
  return best;
}

IoResult Library::forget_host_key(std::string_view key) {
  bool changed = false;
  for (auto& c : computers) {
    // Host keys match ASCII case-insensitively, and every matching computer loses both its host
    // key and its selka service name. Nothing is saved when none matched.
    if (c.host_key && ascii_iequal(*c.host_key, key)) {
      c.host_key.reset();
      c.selka_service_name.reset();
      changed = true;
    }
  }
  if (!changed) return {};
  return save_library(*this);
}

std::expected<std::optional<Computer>, std::error_code> Library::remove_computer(std::string_view id) {
  auto it = std::find_if(computers.begin(), computers.end(), [&](const Computer& c) { return c.id == id; });
  // An unknown id gives an empty optional and writes nothing.
  if (it == computers.end()) return std::optional<Computer>{};
  Computer removed = std::move(*it);
  computers.erase(it);
  // On a failed save the computer stays removed in memory, and only the error is returned.
  if (auto saved = save_library(*this); !saved) return std::unexpected(saved.error());
  return std::optional<Computer>{std::move(removed)};
}

namespace {

// The search order given the lower-cased names: most recently connected
// first, then by name.
bool search_order_is_less(const Computer& a, std::string_view lower_a, const Computer& b, std::string_view lower_b) {
  int by_time = compare_last_connected(a.last_connected, b.last_connected);
  if (by_time != 0) return by_time < 0;
  return lower_a < lower_b;
}

}  // namespace

bool computer_search_is_less(const Computer& a, const Computer& b) {
  return search_order_is_less(a, lowercase_full(a.name), b, lowercase_full(b.name));
}

std::vector<const Computer*> Library::search_computers(std::string_view query) const {
  std::string needle = lowercase_full(base::trim_unicode_space(query));
  struct Hit {
    const Computer* computer;
    std::string lower_name;
  };
  std::vector<Hit> hits;
  for (const auto& c : computers) {
    std::string name = lowercase_full(c.name);
    // A blank query keeps every computer; otherwise the lower-cased query must appear in the
    // lower-cased name or host.
    bool keep = needle.empty() || name.find(needle) != std::string::npos ||
                lowercase_full(c.host).find(needle) != std::string::npos;
    if (keep) hits.push_back({&c, std::move(name)});
  }
  // Sorts most recent first and never-connected last, then by lower-cased name; stable_sort keeps
  // library order among full ties.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return search_order_is_less(*a.computer, a.lower_name, *b.computer, b.lower_name);
  });
  std::vector<const Computer*> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.computer);
  return out;
}

IoResult Library::upsert_computer(Computer computer) {
  // Replaces the computer with the same id in place or appends it, then always saves.
  auto it = std::find_if(computers.begin(), computers.end(), [&](const Computer& c) { return c.id == computer.id; });
  if (it != computers.end()) {
    *it = std::move(computer);
  } else {
    computers.push_back(std::move(computer));
  }
  return save_library(*this);
}

std::expected<std::optional<Computer>, std::error_code> Library::duplicate_computer(std::string_view id,
                                                                                    std::string_view suffix) {
  auto it = std::find_if(computers.begin(), computers.end(), [&](const Computer& c) { return c.id == id; });
  if (it == computers.end()) return std::optional<Computer>{};
  Computer copy = computer_clone(*it);
  // The copy gets a fresh id, the original name followed by a space and the suffix, and no
  // last-connected time.
  copy.id = new_computer_id();
  copy.name = it->name + " " + std::string(suffix);
  copy.last_connected.reset();
  computers.push_back(computer_clone(copy));
  if (auto saved = save_library(*this); !saved) return std::unexpected(saved.error());
  return std::optional<Computer>{std::move(copy)};
}

}  // namespace vt::store
