// The Windows forms of the file primitives. Paths go to the API as UTF-16.
//
// A temporary file is held open without read or write sharing from its
// creation until it has been renamed over the target: a cleaner's open fails
// while the writer is at work, and a writer's handle dies with its process.
#include "vt/base/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "../files_internal.h"
#include "vt/base/utf8.h"

namespace vt::base {

namespace fs = std::filesystem;

namespace {

// Win32 errors as the portable conditions the callers compare with.
std::error_code win_error(DWORD code = ::GetLastError()) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Another program can hold a file for a moment in a way that refuses us (a
// replacement in flight, a virus scanner, an indexer): such refusals are tried
// again for up to about two seconds. `step` returns true when it succeeded.
template <typename Step>
DWORD retry_while_busy(Step step) {
  for (int attempt = 0;; ++attempt) {
    if (step()) return ERROR_SUCCESS;
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 200) return err;
    ::Sleep(attempt < 10 ? 1 : 10);
  }
}

bool write_all(HANDLE h, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr)) return false;
    p += written;
    n -= written;
  }
  return true;
}

}  // namespace

// NTFS journals its folder entries; a rename with MOVEFILE_WRITE_THROUGH is on
// disk when it returns.
std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir.empty() ? fs::path(".") : dir, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

// `mode` has no meaning here: the new file takes the folder's inherited access.
std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::span<const uint8_t> bytes,
                                                       unsigned /*mode*/) {
  fs::path tmp;
  Handle f;
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    tmp = detail::temporary_path_for(target);
    f.reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return std::unexpected(win_error(err));
    }
  }
  if (!f) return std::unexpected(std::make_error_code(std::errc::file_exists));

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    f.reset();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(ec);
  };
  if (!write_all(f.get(), bytes.data(), bytes.size())) return fail(win_error());
  if (!::FlushFileBuffers(f.get())) return fail(win_error());
  // The handle shares deletion, so the open file can be renamed: no cleaner
  // gets between the close and the rename.
  const DWORD moved = retry_while_busy([&] {
    return ::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (moved != ERROR_SUCCESS) return fail(win_error(moved));
  f.reset();
  return {};
}

std::size_t remove_stale_temporaries(const fs::path& target) {
  std::size_t removed = 0;
  for (const fs::path& path : detail::temporaries_of(target)) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() != fs::file_type::regular) continue;
    // Opens only when no writer holds it; deleted as this handle closes.
    Handle f(::CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (f) ++removed;
  }
  return removed;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_bytes) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  // A replacement of the file in flight refuses readers for a moment.
  Handle f;
  const DWORD opened = retry_while_busy([&] {
    f.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(f);
  });
  if (opened != ERROR_SUCCESS) return std::unexpected(win_error(opened));
  // Only files on a disk are read: a pipe or a device (CON, NUL, COM1) never.
  if (::GetFileType(f.get()) != FILE_TYPE_DISK) return std::unexpected(make_error_code(FileRefusal::NotRegular));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.get(), &size)) return std::unexpected(win_error());
  if (static_cast<uint64_t>(size.QuadPart) > max_bytes) return std::unexpected(make_error_code(FileRefusal::TooLarge));
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  std::array<char, 65536> buf;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return std::unexpected(win_error());
    }
    if (n == 0) break;
    // A file that grew while it was read is held to the same limit.
    if (out.size() + n > max_bytes) return std::unexpected(make_error_code(FileRefusal::TooLarge));
    out.append(buf.data(), n);
  }
  return out;
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return std::unexpected(win_error());
}

// Windows users make no symbolic links without a privilege, and a file's
// owner is no number: a regular file is what is checked here.
std::expected<int, std::error_code> open_for_writing(const fs::path& path, WriteTarget target) {
  constexpr int kPrivate = _O_BINARY | _O_NOINHERIT;
  if (target == WriteTarget::Any) {
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | kPrivate, _S_IREAD | _S_IWRITE);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return fd;
  }
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | kPrivate, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code refusal;
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) {
    refusal = std::error_code(errno, std::generic_category());
  } else if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    refusal = make_error_code(FileRefusal::NotRegular);
  } else if (::_chsize_s(fd, 0) != 0) {
    refusal = std::error_code(errno, std::generic_category());
  }
  if (refusal) {
    ::_close(fd);
    return std::unexpected(refusal);
  }
  return fd;
}

// The temporary folder is the user's own here (under the profile); what
// stands at the name must still be a real folder, never a link.
std::expected<void, std::error_code> make_private_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directory(path, ec);
  if (ec) return std::unexpected(ec);
  const auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  if (status.type() == fs::file_type::symlink) {
    return std::unexpected(make_error_code(FileRefusal::Link));
  }
  if (status.type() != fs::file_type::directory) return std::unexpected(make_error_code(FileRefusal::NotFolder));
  return {};
}

}  // namespace vt::base
