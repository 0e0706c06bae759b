// Files read and written at offsets on Windows: ReadFile/WriteFile with the
// offset in an OVERLAPPED, on a handle opened with a UTF-16 path.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "vt/client/random_access_file.h"

namespace vt::client {

namespace {

// The 64-bit offset is split into two DWORDs, so 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
// The handles aren't opened for overlapped I/O, so each call completes before returning and the
// OVERLAPPED only supplies the position.
OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Longer spans are moved in several calls, keeping each count within a DWORD.
constexpr DWORD kChunk = 1u << 30;  // the most one call moves

// The handle is stored as an integer, and these two convert between that form and HANDLE.
HANDLE sys(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t held(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace

std::optional<RandomAccessFile> RandomAccessFile::open_read(const std::filesystem::path& path) {
  // Opening for reading shares read, write and delete, so other processes can still write to,
  // rename or delete the file.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return RandomAccessFile(held(h));
}

// The file is emptied after opening, since OPEN_ALWAYS keeps any existing content. Directories are
// refused along with links.
std::optional<RandomAccessFile> RandomAccessFile::create(const std::filesystem::path& path) {
  // A link (reparse point) planted at the name is opened itself, never its
  // target; it is then refused.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  RandomAccessFile file(held(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return std::nullopt;
  }
  FILE_END_OF_FILE_INFO end{};
  // A zero end-of-file position truncates an existing file to empty.
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return std::nullopt;
  return file;
}

bool RandomAccessFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!valid()) return false;
  // Each call continues where the last one stopped. Zero bytes written counts as failure, so the
  // loop can't run forever.
  while (!bytes.empty()) {
    OVERLAPPED o = at(offset);
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kChunk));
    if (!::WriteFile(sys(handle_), bytes.data(), n, &written, &o) || written == 0) return false;
    bytes = bytes.subspan(written);
    offset += written;
  }
  return true;
}

bool RandomAccessFile::read_at(uint64_t offset, std::span<uint8_t> out) {
  if (!valid()) return false;
  // A short read moves the offset on and continues, and only an error or zero bytes stops it.
  while (!out.empty()) {
    OVERLAPPED o = at(offset);
    DWORD got = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(out.size(), kChunk));
    if (!::ReadFile(sys(handle_), out.data(), n, &got, &o) || got == 0) return false;  // an error, or the file ends early
    out = out.subspan(got);
    offset += got;
  }
  return true;
}

std::optional<uint64_t> RandomAccessFile::sync_and_size() {
  LARGE_INTEGER size{};
  // Buffers are flushed before the size is read. An invalid handle or either failing call gives
  // nullopt.
  if (!valid() || !::FlushFileBuffers(sys(handle_)) || !::GetFileSizeEx(sys(handle_), &size)) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

bool RandomAccessFile::close() {
  // handle_ is swapped out first, so the object holds no handle afterwards, whether or not
  // CloseHandle succeeds. INVALID_HANDLE_VALUE counts as already closed.
  HANDLE h = sys(std::exchange(handle_, kNone));
  return h == INVALID_HANDLE_VALUE || ::CloseHandle(h) != 0;
}

// Returns true only when the system deleted the file.
bool remove_file(const std::filesystem::path& path) { return ::DeleteFileW(path.c_str()) != 0; }

}  // namespace vt::client
