#pragma once
// The storage ends of a file transfer on the viewer's side.
//
// `ReceiveStore` is the `TransferStorage` of one connection: an incoming file
// goes to a `FileSink` (by default ".vantrel-<id as 8 hex digits>.part" in the
// download folder, moved to a free final name when complete); a clipboard
// picture (kind 2) stays in memory. With a `FileWriter`, everything a sink
// does after it was made (writing chunks, the final fsync and move) runs on
// the writer's thread: `finish` then answers later, through
// `take_completions`, and `accepting` says no while more than 8 MiB of chunks
// wait for the disk. Without one, the sink is called at once. The store
// itself lives on the connection's session thread. `FileSourceFile` and
// `FileSourceBytes` give the bytes of outgoing transfers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vt/client/random_access_file.h"
#include "vt/client/file_writer.h"
#include "vt/transfer/types.h"

namespace vt::client {

// One incoming file on its way to the disk. Made on the session thread by the
// store's `open`; with a writer, every other call runs on the writer's thread.
class FileSink {
 public:
  struct Final {
    std::filesystem::path path;
    uint64_t length = 0;
    // Why the file is not under its own name (the system's reason), empty
    // when it is.
    std::string name_refused;
  };
  // Removes what an unfinished sink wrote.
  virtual ~FileSink() = default;
  // Stores bytes at their offset; false is a write failure.
  virtual bool write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Makes the file final (on the disk, under its final name); none when that
  // fails, and then nothing is left behind.
  virtual std::optional<Final> finish() = 0;
  // Throws away what was written, the final file too once finished.
  virtual void discard() = 0;
};

// Makes the sink of incoming file `id` (its safe `name`) for `folder`; none refuses the transfer.
using FileSinkFactory =
    std::function<std::unique_ptr<FileSink>(const std::filesystem::path& folder, uint32_t id, const std::string& name)>;

// The store's own sink: the part file in `folder` (created with the folder,
// never through a link planted at its name); `finish` fsyncs it and moves it
// to the first free name, never replacing a file. When the system refuses
// the name itself, the file goes to the first free `fallback_file_name`, and
// when even that fails it stays under its temporary name: a file that arrived
// whole is kept.
std::unique_ptr<FileSink> open_disk_file_sink(const std::filesystem::path& folder, uint32_t id,
                                              const std::string& name);

// The plain name a received file is kept under when its own is refused:
// "File" with the name's extension when that is 1 to 15 ASCII letters and
// digits ("CONIN$.txt" -> "File.txt"), else "File".
std::string fallback_file_name(std::string_view name);

// A finished incoming transfer: the final path of a stored file, or the bytes
// of a clipboard picture.
struct ReceivedFile {
  std::filesystem::path path;
  // Why the file is not under the name it was sent with, empty when it is.
  std::string name_refused;
};
struct ReceivedBytes {
  std::vector<uint8_t> bytes;
};
using ReceivedData = std::variant<ReceivedFile, ReceivedBytes>;

class ReceiveStore final : public transfer::TransferStorage {
 public:
  // Without a download folder files are refused (pictures are still accepted).
  // Without a writer, sinks are called at once; without a factory, files go
  // to `open_disk_file_sink`.
  explicit ReceiveStore(std::optional<std::filesystem::path> download_dir, std::shared_ptr<FileWriter> writer = {},
                        FileSinkFactory sinks = {});
  ~ReceiveStore() override;
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;

  bool open(uint32_t id, const std::string& name, uint8_t kind) override;
  bool write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) override;
  bool accepting(uint32_t id) override;
  std::optional<Finished> finish(uint32_t id) override;
  void discard(uint32_t id) override;
  std::vector<Completion> take_completions() override;

  // Removes and returns the result of a finished transfer.
  std::optional<ReceivedData> take_received(uint32_t id);

  // The temporary name of a transfer: ".vantrel-0000002a.part" for id 42.
  static std::string part_file_name(uint32_t id);

  // Chunk bytes that may wait for the writer before `accepting` says no.
  static constexpr uint64_t max_queued_bytes = 8u << 20;

 private:
  // A sink and what happened to it; touched only by the jobs, in order.
  struct Pending {
    std::unique_ptr<FileSink> sink;
    bool write_failed = false;
  };
  // What the writer finished, for the session thread.
  struct Done {
    uint32_t id = 0;
    uint64_t serial = 0;
    bool write_failed = false;                // else: the answer to `finish`
    std::optional<FileSink::Final> final_file;
  };
  struct Shared {
    std::mutex mutex;
    std::vector<Done> done;
    uint64_t queued_bytes = 0;
  };
  struct FileSlot {
    std::shared_ptr<Pending> pending;
    uint64_t serial = 0;  // tells a reused id's answers from its predecessor's
  };
  using ReceiveSlot = std::variant<std::vector<uint8_t>, FileSlot>;

  void run(std::function<void()> job);
  void drop_active(uint32_t id);

  std::optional<std::filesystem::path> download_dir_;
  std::shared_ptr<FileWriter> writer_;
  FileSinkFactory sinks_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  uint64_t next_serial_ = 1;
  std::map<uint32_t, ReceiveSlot> active_;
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
  explicit FileSourceFile(RandomAccessFile file) : file_(std::move(file)) {}
  RandomAccessFile file_;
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
