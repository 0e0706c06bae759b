// Files read and written at offsets on Linux: pread/pwrite on a descriptor.
#include "vt/client/random_access_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vt::client {

std::optional<RandomAccessFile> RandomAccessFile::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return RandomAccessFile(fd);
}

std::optional<RandomAccessFile> RandomAccessFile::create(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; an existing
  // regular file is truncated.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return RandomAccessFile(fd);
}

bool RandomAccessFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // The offset is checked on every pass because it is cast to the signed off_t and grows with
    // each partial write.
    if (handle_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    ssize_t w = ::pwrite(handle_, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes would otherwise loop forever, so it counts as a failure.
    if (w == 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

bool RandomAccessFile::read_at(uint64_t offset, std::span<uint8_t> out) {
  if (handle_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  std::size_t got = 0;
  // The loop covers short reads and retries on EINTR; success means exactly out.size() bytes were
  // read.
  while (got < out.size()) {
    ssize_t n = ::pread(handle_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file ends early
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<uint64_t> RandomAccessFile::sync_and_size() {
  struct stat st {};
  // fsync runs before fstat, so the size returned belongs to data already flushed to storage.
  if (handle_ < 0 || ::fsync(handle_) != 0 || ::fstat(handle_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool RandomAccessFile::close() {
  // The handle becomes kNone first, so a second close returns true without closing anything.
  const int fd = std::exchange(handle_, kNone);
  return fd < 0 || ::close(fd) == 0;
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace vt::client
