#pragma once
// `RandomAccessFile`: the one owner of an open file that is read and written
// at given offsets (a descriptor here, a HANDLE on Windows); closed when
// destroyed. Move-only; not synchronised. Paths go to the system as they are
// (UTF-16 on Windows).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

namespace vt::client {

class RandomAccessFile {
 public:
  RandomAccessFile() = default;
  RandomAccessFile(RandomAccessFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  RandomAccessFile& operator=(RandomAccessFile&& other) noexcept {
    if (this != &other) {
      (void)close();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  ~RandomAccessFile() { (void)close(); }

  // An existing file, for reading.
  static std::optional<RandomAccessFile> open_read(const std::filesystem::path& path);
  // A new empty file (one there is truncated) for reading and writing; a link
  // at `path` is never followed.
  static std::optional<RandomAccessFile> create(const std::filesystem::path& path);

  bool valid() const { return handle_ != kNone; }
  // All of `bytes` at `offset`.
  bool write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Exactly `out.size()` bytes from `offset`; false when the file ends early.
  bool read_at(uint64_t offset, std::span<uint8_t> out);
  // Flushes the file to the disk; its size after that.
  std::optional<uint64_t> sync_and_size();
  // Closes the file; false when the system reported an error.
  bool close();

 private:
  // The system's handle in a type wide enough for every system's: a
  // descriptor here, a HANDLE on Windows (whose INVALID_HANDLE_VALUE is -1).
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;
  explicit RandomAccessFile(Handle h) : handle_(h) {}
  Handle handle_ = kNone;
};

// Removes the file at `path` (a link itself, never its target); false when
// nothing was removed.
bool remove_file(const std::filesystem::path& path);

}  // namespace vt::client
