#pragma once
// The storage ends of a file transfer on the viewer's side.
//
// `ReceiveStore` is the `TransferStorage` of one connection: an incoming file
// is written to ".vantrel-<id as 8 hex digits>.part" in the download folder and
// moved to a free final name when complete; a clipboard picture (kind 2) stays
// in memory. `FileSourceFile` and `FileSourceBytes` give the bytes of outgoing
// transfers. All of them live on the connection's session thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vt/transfer/types.h"

namespace vt::client {

// A finished incoming transfer: the final path of a stored file, or the bytes
// of a clipboard picture.
struct ReceivedFile {
  std::filesystem::path path;
};
struct ReceivedBytes {
  std::vector<uint8_t> bytes;
};
using ReceivedData = std::variant<ReceivedFile, ReceivedBytes>;

class ReceiveStore final : public transfer::TransferStorage {
 public:
  // Without a download folder files are refused (pictures are still accepted).
  explicit ReceiveStore(std::optional<std::filesystem::path> download_dir);
  ~ReceiveStore() override;
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;

  bool open(uint32_t id, const std::string& name, uint8_t kind) override;
  bool write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) override;
  Finished finish(uint32_t id) override;
  void discard(uint32_t id) override;

  // Removes and returns the result of a finished transfer.
  std::optional<ReceivedData> take_received(uint32_t id);

  // The temporary name of a transfer: ".vantrel-0000002a.part" for id 42.
  static std::string part_file_name(uint32_t id);

 private:
  struct FileSlot {
    std::filesystem::path temp_path;
    std::string name;
    int fd = -1;
  };
  using Slot = std::variant<std::vector<uint8_t>, FileSlot>;

  static void close_and_remove(FileSlot& slot);
  void drop_active(uint32_t id);

  std::optional<std::filesystem::path> download_dir_;
  std::map<uint32_t, Slot> active_;
  std::map<uint32_t, ReceivedData> done_;
};

// An outgoing file read from disk at the offsets asked for.
class FileSourceFile final : public transfer::FileSource {
 public:
  // Opens `path` for reading; none when it cannot be opened.
  static std::unique_ptr<FileSourceFile> open(const std::filesystem::path& path);
  ~FileSourceFile() override;
  std::optional<std::vector<uint8_t>> read_at(uint64_t offset, std::size_t length) override;
  void close() override {}

 private:
  explicit FileSourceFile(int fd) : fd_(fd) {}
  int fd_;
};

// An outgoing transfer of bytes held in memory (a clipboard picture).
class FileSourceBytes final : public transfer::FileSource {
 public:
  explicit FileSourceBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::vector<uint8_t>> read_at(uint64_t offset, std::size_t length) override;
  void close() override {}

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace vt::client
