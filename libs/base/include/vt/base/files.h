#pragma once
// Safe file replacement and moving aside.
//
// Stored files are written to a sibling temporary file with the extension
// "tmp" (its name made unique so two processes never interleave), flushed to
// disk, renamed over the target, and the folder flushed: after a crash the
// target holds either the old or the new bytes, never a partial file. A write
// cut short (the process killed) leaves its temporary file behind; the owner of
// the target removes such leftovers with `remove_stale_temporaries` when it
// opens the file. The target itself is the only name ever read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::base {

// Replaces `target` with `bytes` as described above. The new file gets `mode`
// permissions (before the umask).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const uint8_t> bytes, unsigned mode = 0644);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode = 0644);

// Removes the temporary files that interrupted writes of `target` left beside
// it ("computers.json.<12 hex digits>.tmp"); one that a writer still holds is
// left alone. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// The whole file, or the error (`no_such_file_or_directory` when missing).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist yet (never replaces).
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// The first free name among `base`, then `base` with " 2", " 3", ... before
// its extension ("report.pdf" -> "report 2.pdf"); `exists` decides what is taken.
std::filesystem::path first_free_name(const std::filesystem::path& base,
                                      const std::function<bool(const std::filesystem::path&)>& exists);

// Moves a file that could not be read aside: its extension is replaced by
// `extension` ("computers.json" -> "computers.unreadable"); when that name is
// taken, "computers 2.unreadable", "computers 3.unreadable", ... so that no
// earlier copy is destroyed. Returns where the file went.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 std::string_view extension);

// Flushes a folder's entries to disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

}  // namespace vt::base
