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

// The largest stored file `read_file` takes: 64 MiB. Far above any real
// store (a library of ten thousand computers is about 10 MiB of JSON, the
// secrets and identity files a few kilobytes) and still cheap to hold twice in
// memory while it is parsed; a larger file is no file of ours.
inline constexpr std::size_t kMaxStoredFileBytes = 64u << 20;

// Why `read_file`, `open_for_writing` and `make_private_folder` refuse what
// stands at a path, besides the system's errors.
enum class FileRefusal {
  NotRegular = 1,  // a FIFO, a device, a socket (or a link to one): never read
  TooLarge,        // more than the limit
  Link,            // a symbolic link where none is followed
  OtherOwner,      // a file or folder of another user
  NotFolder,       // something else where a folder must be
};
const std::error_category& file_refusal_category();
std::error_code make_error_code(FileRefusal refusal);
// True for the errors of `FileRefusal`: the owner treats the file as unreadable.
bool is_refused_file(const std::error_code& error);

// The whole regular file at `path` (links followed only to regular files),
// when it holds at most `max_bytes`; or the error: `no_such_file_or_directory`
// when missing, `is_a_directory` for a folder, a `FileRefusal` for anything
// else that is no regular file or is too large, else the system's error. Never
// blocks on a FIFO and never reads without end from a device.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kMaxStoredFileBytes);

// How `open_for_writing` treats what already stands at the path.
enum class WriteTarget {
  // Create or empty whatever the path names.
  Any,
  // For a fixed name in a shared folder: never follow a symbolic link at the
  // path (`FileRefusal::Link`) and never write into a file that is not a
  // regular one (`NotRegular`) or that another user owns (`OtherOwner`; Linux,
  // where the temporary folder is shared by every user). Nothing is emptied
  // before these checks pass.
  OwnRegularFile,
};

// A C-runtime descriptor (binary, not inherited by programs started later)
// open for writing at `path`: the file is created (mode 0644 before the
// umask) when missing, else emptied. The caller closes it.
std::expected<int, std::error_code> open_for_writing(const std::filesystem::path& path, WriteTarget target);

// A private folder of this user's own at `path` (in a shared folder such as
// the temporary one): made when missing, owner-only on Linux. What stands at
// the path must be a real folder (`FileRefusal::NotFolder` for a file, `Link`
// for a link or junction, never followed) of this user (`OtherOwner`); one
// that others could write into is closed to them first.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist yet (never replaces).
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// The longest file name, in bytes, that the file systems we write to accept:
// 255 on Linux (ext4, btrfs, xfs, tmpfs); NTFS counts 255 UTF-16 units, which
// a name of 255 UTF-8 bytes never exceeds.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` (valid UTF-8) cut to at most `max_bytes` bytes and `max_chars`
// characters, whole characters only. The extension (from the last '.' after
// the first character, when it is at most 32 bytes) is kept and the part
// before it is cut.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes,
                              std::size_t max_chars = static_cast<std::size_t>(-1));

// The first free name among `base`, then `base` with " 2", " 3", ... before
// its extension ("report.pdf" -> "report 2.pdf"); `exists` decides what is
// taken. A numbered name that would pass `kMaxFileNameBytes` gets a shorter
// stem (whole UTF-8 characters).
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

template <>
struct std::is_error_code_enum<vt::base::FileRefusal> : std::true_type {};
