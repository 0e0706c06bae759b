/*
 * Stores incoming transfers by id. Clipboard pictures collect in memory, and every other kind goes
 * to a FileSink from the factory: by default a disk sink that writes a hidden .part file and
 * renames it to a free name when finished. With a FileWriter, file writes, finishing and discards
 * run in order on its thread and report back through shared_->done, which take_completions drains
 * on the caller's side. Each file slot carries a serial, so an answer for a transfer since dropped
 * or reopened under the same id is ignored. Finished data waits in done_ until take_received or
 * discard.
 */
#include "vt/client/receive_store.h"

#include <algorithm>
#include <expected>
#include <set>
#include <utility>
#include <fmt/core.h>

#include "vt/base/files.h"
#include "vt/base/log.h"
#include "vt/base/utf8.h"

namespace vt::client {

namespace fs = std::filesystem;

// ---- The disk sink ----------------------------------------------------------------

std::string fallback_file_name(std::string_view name) {
  // Only a short alphanumeric extension is kept: "photo.jpg" becomes "File.jpg", while ".bashrc"
  // (dot first) and "a.b-c" both give plain "File".
  std::string_view ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) ext = name.substr(dot);
  const bool plain = ext.size() >= 2 && ext.size() <= 16 && std::ranges::all_of(ext.substr(1), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  return plain ? "File" + std::string(ext) : "File";
}

namespace {

class DiskFileSink final : public FileSink {
 public:
  DiskFileSink(fs::path folder, fs::path temp_path, std::string name, RandomAccessFile file)
      : folder_(std::move(folder)), temp_path_(std::move(temp_path)), name_(std::move(name)), file_(std::move(file)) {}
  ~DiskFileSink() override {
    // A sink that was never finished takes its temporary file with it; a finished one leaves the
    // final file in place.
    if (!final_path_) close_and_remove();
  }

  bool write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    return file_.write_at(offset, bytes);
  }

  std::optional<Final> finish() override {
    // Finishing happens once: a second call, or a call on a closed file, returns nothing.
    if (!file_.valid() || final_path_) return std::nullopt;
    // A file that did not reach the disk whole is not reported as received.
    const auto size = file_.sync_and_size();
    if (!size || !file_.close()) {
      close_and_remove();
      return std::nullopt;
    }
    // Move to the first free name without ever replacing a file: a name taken
    // meanwhile (or held by a dangling link, which counts as free when choosing)
    // makes the move fail, and the next candidate is tried. A name the system
    // refuses leaves the whole file under a plain name, or where it is: data
    // that arrived complete is never thrown away.
    Final result{{}, *size, {}};
    auto placed = move_to_free_name(folder_ / base::path_from_utf8(name_));
    if (!placed) {
      result.name_refused = placed.error().message();
      base::log_error("Received file \"{}\" could not be stored under its name: {}", name_, result.name_refused);
      placed = move_to_free_name(folder_ / base::path_from_utf8(fallback_file_name(name_)));
    }
    (void)base::sync_directory(folder_);
    result.path = placed ? *placed : temp_path_;
    final_path_ = result.path;
    return result;
  }

  void discard() override {
    if (final_path_) {
      (void)remove_file(*final_path_);
      final_path_.reset();
      return;
    }
    close_and_remove();
  }

 private:
  // The move to `wanted` or the first free name after it.
  std::expected<fs::path, std::error_code> move_to_free_name(const fs::path& wanted) {
    // Names whose rename hit an existing file are remembered, so first_free_name skips them on the
    // next pass even if they disappear meanwhile.
    std::set<fs::path> tried;
    for (;;) {
      fs::path candidate = base::first_free_name(wanted, [&](const fs::path& p) {
        std::error_code ec;
        return tried.count(p) > 0 || fs::exists(p, ec);
      });
      auto moved = base::rename_no_replace(temp_path_, candidate);
      if (moved) return candidate;
      if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
      tried.insert(candidate);
    }
  }

  void close_and_remove() {
    (void)file_.close();
    (void)remove_file(temp_path_);
  }

  fs::path folder_;
  fs::path temp_path_;
  std::string name_;
  RandomAccessFile file_;
  std::optional<fs::path> final_path_;
};

}  // namespace

std::unique_ptr<FileSink> open_disk_file_sink(const fs::path& folder, uint32_t id, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return nullptr;
  // The temporary name comes from the id, so id 26 writes to ".vantrel-0000001a.part" in the
  // download folder.
  fs::path temp = folder / base::path_from_utf8(ReceiveStore::part_file_name(id));
  // Never follow a link planted at the temporary name.
  auto file = RandomAccessFile::create(temp);
  if (!file) return nullptr;
  return std::make_unique<DiskFileSink>(folder, std::move(temp), name, std::move(*file));
}

// ---- The store ----------------------------------------------------------------------

ReceiveStore::ReceiveStore(std::optional<fs::path> download_dir, std::shared_ptr<FileWriter> writer,
                           FileSinkFactory sinks)
    : download_dir_(std::move(download_dir)),
      writer_(std::move(writer)),
      sinks_(sinks ? std::move(sinks) : FileSinkFactory(open_disk_file_sink)) {}

ReceiveStore::~ReceiveStore() {
  std::vector<uint32_t> ids;
  for (const auto& [id, slot] : active_) ids.push_back(id);
  // The ids are copied first because drop_active erases from active_.
  for (auto id : ids) drop_active(id);
}

std::string ReceiveStore::part_file_name(uint32_t id) { return fmt::format(".vantrel-{:08x}.part", id); }

void ReceiveStore::run(std::function<void()> job) {
  if (writer_) {
    writer_->post(std::move(job));
  } else {
    job();
  }
}

void ReceiveStore::drop_active(uint32_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  if (auto* f = std::get_if<FileSlot>(&it->second)) {
    // The discard goes through run, so with a writer it lands after every write already queued for
    // this sink; the captured shared_ptr keeps Pending alive after the slot is erased.
    run([pending = f->pending] {
      if (!pending->sink) return;
      pending->sink->discard();
      pending->sink.reset();
    });
  }
  active_.erase(it);
}

bool ReceiveStore::open(uint32_t id, const std::string& name, uint8_t kind) {
  // Reopening an id drops whatever transfer used it before and discards that transfer's sink.
  drop_active(id);
  if (kind == static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture)) {
    active_.emplace(id, std::vector<uint8_t>{});
    return true;
  }
  if (!download_dir_) return false;
  auto sink = sinks_(*download_dir_, id, name);
  if (!sink) return false;
  auto pending = std::make_shared<Pending>();
  pending->sink = std::move(sink);
  // Each file slot takes the next serial, which tags every completion queued for it.
  active_.emplace(id, FileSlot{std::move(pending), next_serial_++});
  return true;
}

bool ReceiveStore::write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) {
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  if (auto* buf = std::get_if<std::vector<uint8_t>>(&it->second)) {
    uint64_t end = offset + bytes.size();
    // Ranges that wrap or exceed what a vector can hold are rejected. Gaps are zero-filled, so 5
    // bytes at offset 10 into an empty buffer leave it 15 bytes long with the first 10 bytes zero.
    if (end < offset || end > buf->max_size()) return false;
    if (buf->size() < end) buf->resize(static_cast<std::size_t>(end), 0);
    std::copy(bytes.begin(), bytes.end(), buf->begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  auto& f = std::get<FileSlot>(it->second);
  if (!writer_) return f.pending->sink && f.pending->sink->write_at(offset, bytes);
  {
    std::lock_guard lock(shared_->mutex);
    // Bytes are counted before posting and subtracted when the job runs, so accepting sees the
    // bytes still waiting on the writer.
    shared_->queued_bytes += bytes.size();
  }
  writer_->post([pending = f.pending, shared = shared_, id, serial = f.serial, offset,
                 data = std::vector<uint8_t>(bytes.begin(), bytes.end())] {
    const bool ok = pending->sink && !pending->write_failed && pending->sink->write_at(offset, data);
    std::lock_guard lock(shared->mutex);
    shared->queued_bytes -= data.size();
    // Only the first failure is reported; write_failed makes later writes for the sink skip.
    if (!ok && !pending->write_failed && pending->sink) {
      pending->write_failed = true;
      shared->done.push_back(Done{id, serial, true, std::nullopt});
    }
  });
  return true;
}

bool ReceiveStore::accepting(uint32_t id) {
  (void)id;
  std::lock_guard lock(shared_->mutex);
  // A single limit covers all transfers, and the id plays no part in it.
  return shared_->queued_bytes < max_queued_bytes;
}

std::optional<transfer::TransferStorage::Finished> ReceiveStore::finish(uint32_t id) {
  auto it = active_.find(id);
  // An unknown id reports a failed finish at once.
  if (it == active_.end()) return Finished{false, 0};
  if (auto* buf = std::get_if<std::vector<uint8_t>>(&it->second)) {
    uint64_t len = buf->size();
    done_[id] = ReceivedBytes{std::move(*buf)};
    active_.erase(it);
    return Finished{true, len};
  }
  auto& f = std::get<FileSlot>(it->second);
  auto job = [pending = f.pending, shared = shared_, id, serial = f.serial] {
    std::optional<FileSink::Final> final_file;
    if (pending->sink && !pending->write_failed) final_file = pending->sink->finish();
    if (!final_file && pending->sink) pending->sink->discard();
    std::lock_guard lock(shared->mutex);
    shared->done.push_back(Done{id, serial, false, std::move(final_file)});
  };
  if (writer_) {
    writer_->post(std::move(job));
    // With a writer the result arrives later through take_completions.
    return std::nullopt;
  }
  job();
  // Without a writer the job has already run, so its completion is collected here.
  for (auto& c : take_completions())
    if (c.id == id && c.finished) return c.finished;
  return Finished{false, 0};
}

std::vector<transfer::TransferStorage::Completion> ReceiveStore::take_completions() {
  std::vector<Done> done;
  {
    std::lock_guard lock(shared_->mutex);
    done = std::exchange(shared_->done, {});
  }
  std::vector<Completion> out;
  for (auto& d : done) {
    auto it = active_.find(d.id);
    if (it == active_.end()) continue;
    auto* f = std::get_if<FileSlot>(&it->second);
    if (!f || f->serial != d.serial) continue;  // an answer for a transfer that is gone
    // A write failure is reported with no Finished and leaves the slot active, so a later finish
    // still gets its answer.
    if (d.write_failed) {
      out.push_back(Completion{d.id, std::nullopt});
      continue;
    }
    active_.erase(it);
    // A finish that failed reports Finished{false, 0}; its sink was already discarded on the
    // writer side.
    if (!d.final_file) {
      out.push_back(Completion{d.id, Finished{false, 0}});
      continue;
    }
    out.push_back(Completion{d.id, Finished{true, d.final_file->length}});
    done_[d.id] = ReceivedFile{std::move(d.final_file->path), std::move(d.final_file->name_refused)};
  }
  return out;
}

void ReceiveStore::discard(uint32_t id) {
  drop_active(id);
  if (auto it = done_.find(id); it != done_.end()) {
    // A file made final whose transfer was then thrown away leaves nothing behind.
    if (auto* file = std::get_if<ReceivedFile>(&it->second)) {
      // The delete goes through run so that it follows the writer jobs already queued.
      run([path = file->path] { (void)remove_file(path); });
    }
    done_.erase(it);
  }
}

std::optional<ReceivedData> ReceiveStore::take_received(uint32_t id) {
  auto it = done_.find(id);
  if (it == done_.end()) return std::nullopt;
  // Received data can be taken only once, because the entry is removed here.
  ReceivedData d = std::move(it->second);
  done_.erase(it);
  return d;
}

std::unique_ptr<FileSourceFile> FileSourceFile::open(const fs::path& path) {
  auto file = RandomAccessFile::open_read(path);
  if (!file) return nullptr;
  return std::unique_ptr<FileSourceFile>(new FileSourceFile(std::move(*file)));
}

FileSourceFile::~FileSourceFile() = default;

std::optional<std::vector<uint8_t>> FileSourceFile::read_at(uint64_t offset, std::size_t length) {
  // Exactly length bytes are read; a file that ends earlier gives nothing.
  std::vector<uint8_t> out(length);
  if (!file_.read_at(offset, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> FileSourceBytes::read_at(uint64_t offset, std::size_t length) {
  uint64_t end = offset + length;
  // The check catches offset plus length wrapping around or running past the end before anything
  // is copied.
  if (end < offset || end > bytes_.size()) return std::nullopt;
  return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                              bytes_.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace vt::client
