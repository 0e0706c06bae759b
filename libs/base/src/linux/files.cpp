// The file primitives on Linux: descriptors, flock, renameat2.
#include "vt/base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "../files_internal.h"
#include "vt/base/owned_fd.h"
#include "vt/base/utf8.h"

namespace vt::base {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  OwnedFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return std::unexpected(last_error());
  if (::fsync(d.get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

// The temporary file is locked (flock) from its creation until it has been
// renamed over the target, so `remove_stale_temporaries` never takes one that
// is still being written: a writer's lock dies with its process.
std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::span<const uint8_t> bytes,
                                                       unsigned mode) {
  fs::path dir = target.parent_path();
  fs::path tmp;
  OwnedFd f;
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    tmp = detail::temporary_path_for(target);
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!f) {
      if (errno != EEXIST) return std::unexpected(last_error());
      continue;
    }
    // A cleaner that got to the new file before the lock has unlinked it: take another name.
    struct stat st {};
    if (::flock(f.get(), LOCK_EX) != 0 || ::fstat(f.get(), &st) != 0 || st.st_nlink == 0) f.reset();
  }
  if (!f) return std::unexpected(std::make_error_code(std::errc::file_exists));

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(tmp.c_str());
    f.reset();
    return std::unexpected(ec);
  };
  if (!write_all(f.get(), bytes.data(), bytes.size())) return fail(last_error());
  if (::fsync(f.get()) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  // Written and flushed before the rename: what close says can no longer change the file.
  (void)f.close();
  if (auto r = sync_directory(dir); !r) return std::unexpected(r.error());
  return {};
}

std::size_t remove_stale_temporaries(const fs::path& target) {
  std::size_t removed = 0;
  for (const fs::path& path : detail::temporaries_of(target)) {
    OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f) continue;
    // Locked: a writer is still at work on it.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was opened (not renamed away meanwhile, nor replaced)?
    struct stat held {}, now {};
    if (::fstat(f.get(), &held) != 0 || ::lstat(path.c_str(), &now) != 0) continue;
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino || !S_ISREG(now.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  if (removed) (void)sync_directory(detail::folder_of(target));
  return removed;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) {
    // A socket can't be opened at all.
    if (errno == ENXIO) return std::unexpected(make_error_code(FileRefusal::NotRegular));
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileRefusal::NotRegular));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return std::unexpected(make_error_code(FileRefusal::TooLarge));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(make_error_code(FileRefusal::TooLarge));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // File systems without RENAME_NOREPLACE: a hard link fails when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  ::unlink(from.c_str());
  return {};
}

std::expected<int, std::error_code> open_for_writing(const fs::path& path, WriteTarget target) {
  if (target == WriteTarget::Any) {
    OwnedFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f) return std::unexpected(last_error());
    return f.release();
  }
  // Open without emptying and without following a link (or waiting on a
  // FIFO), check what was opened, and only then empty it.
  OwnedFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!f) {
    if (errno == ELOOP) return std::unexpected(make_error_code(FileRefusal::Link));
    if (errno == ENXIO) return std::unexpected(make_error_code(FileRefusal::NotRegular));
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileRefusal::NotRegular));
  if (st.st_uid != ::geteuid()) return std::unexpected(make_error_code(FileRefusal::OtherOwner));
  if (::ftruncate(f.get(), 0) != 0) return std::unexpected(last_error());
  const int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f.release();
}

std::expected<void, std::error_code> make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // What stands at the name now must be our own real folder: a link, a file
  // or another user's folder in a shared folder is never used.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(make_error_code(FileRefusal::Link));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(make_error_code(FileRefusal::NotFolder));
  if (st.st_uid != ::geteuid()) return std::unexpected(make_error_code(FileRefusal::OtherOwner));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace vt::base
