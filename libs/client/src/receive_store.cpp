#include "vt/client/receive_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <fmt/core.h>

#include "vt/base/files.h"

namespace vt::client {

namespace fs = std::filesystem;

namespace {

bool pwrite_all(int fd, const uint8_t* p, std::size_t n, uint64_t offset) {
  while (n > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace

ReceiveStore::ReceiveStore(std::optional<fs::path> download_dir) : download_dir_(std::move(download_dir)) {}

ReceiveStore::~ReceiveStore() {
  for (auto& [id, slot] : active_)
    if (auto* f = std::get_if<FileSlot>(&slot)) close_and_remove(*f);
}

std::string ReceiveStore::part_file_name(uint32_t id) { return fmt::format(".vantrel-{:08x}.part", id); }

void ReceiveStore::close_and_remove(FileSlot& slot) {
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  ::unlink(slot.temp_path.c_str());
}

void ReceiveStore::drop_active(uint32_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  if (auto* f = std::get_if<FileSlot>(&it->second)) close_and_remove(*f);
  active_.erase(it);
}

bool ReceiveStore::open(uint32_t id, const std::string& name, uint8_t kind) {
  drop_active(id);
  if (kind == static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture)) {
    active_.emplace(id, std::vector<uint8_t>{});
    return true;
  }
  if (!download_dir_) return false;
  std::error_code ec;
  fs::create_directories(*download_dir_, ec);
  if (ec || !fs::is_directory(*download_dir_, ec)) return false;
  fs::path temp = *download_dir_ / part_file_name(id);
  // Never follow a link planted at the temporary name.
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  active_.emplace(id, FileSlot{temp, name, fd});
  return true;
}

bool ReceiveStore::write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) {
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  if (auto* buf = std::get_if<std::vector<uint8_t>>(&it->second)) {
    uint64_t end = offset + bytes.size();
    if (end < offset || end > buf->max_size()) return false;
    if (buf->size() < end) buf->resize(static_cast<std::size_t>(end), 0);
    std::copy(bytes.begin(), bytes.end(), buf->begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  auto& f = std::get<FileSlot>(it->second);
  return pwrite_all(f.fd, bytes.data(), bytes.size(), offset);
}

transfer::TransferStorage::Finished ReceiveStore::finish(uint32_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return {false, 0};
  Slot slot = std::move(it->second);
  active_.erase(it);
  if (auto* buf = std::get_if<std::vector<uint8_t>>(&slot)) {
    uint64_t len = buf->size();
    done_[id] = ReceivedBytes{std::move(*buf)};
    return {true, len};
  }
  auto& f = std::get<FileSlot>(slot);
  // A file that did not reach the disk whole is not reported as received.
  if (::fsync(f.fd) != 0) {
    close_and_remove(f);
    return {false, 0};
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    close_and_remove(f);
    return {false, 0};
  }
  auto size = static_cast<uint64_t>(st.st_size);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    close_and_remove(f);
    return {false, size};
  }
  // Move to the first free name without ever replacing a file: a name taken
  // meanwhile (or held by a dangling link, which counts as free when choosing)
  // makes the move fail, and the next candidate is tried.
  const fs::path wanted = *download_dir_ / f.name;
  std::set<fs::path> tried;
  fs::path candidate;
  for (;;) {
    candidate = base::first_free_name(wanted, [&](const fs::path& p) {
      std::error_code ec;
      return tried.count(p) > 0 || fs::exists(p, ec);
    });
    auto moved = base::rename_no_replace(f.temp_path, candidate);
    if (moved) break;
    if (moved.error() != std::errc::file_exists) {
      close_and_remove(f);
      return {false, size};
    }
    tried.insert(candidate);
  }
  (void)base::sync_directory(*download_dir_);
  done_[id] = ReceivedFile{candidate};
  return {true, size};
}

void ReceiveStore::discard(uint32_t id) {
  drop_active(id);
  done_.erase(id);
}

std::optional<ReceivedData> ReceiveStore::take_received(uint32_t id) {
  auto it = done_.find(id);
  if (it == done_.end()) return std::nullopt;
  ReceivedData d = std::move(it->second);
  done_.erase(it);
  return d;
}

std::unique_ptr<FileSourceFile> FileSourceFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileSourceFile>(new FileSourceFile(fd));
}

FileSourceFile::~FileSourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<uint8_t>> FileSourceFile::read_at(uint64_t offset, std::size_t length) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  std::vector<uint8_t> out(length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;  // the file ends early
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::vector<uint8_t>> FileSourceBytes::read_at(uint64_t offset, std::size_t length) {
  uint64_t end = offset + length;
  if (end < offset || end > bytes_.size()) return std::nullopt;
  return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                              bytes_.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace vt::client
