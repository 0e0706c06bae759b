#include "vt/base/files.h"

#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <fmt/core.h>

#include "vt/base/owned_fd.h"
#include "vt/base/random.h"
#include "vt/base/utf8.h"

namespace vt::base {

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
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
#endif

constexpr std::size_t kSuffixBytes = 6;

std::string unique_suffix() {
  std::array<uint8_t, kSuffixBytes> r{};
  if (!fill_random(r)) {
    static std::atomic<uint32_t> seq{0};
    uint32_t s = seq.fetch_add(1);
    r = {static_cast<uint8_t>(getpid()), static_cast<uint8_t>(getpid() >> 8), static_cast<uint8_t>(s),
         static_cast<uint8_t>(s >> 8), 0, 0};
  }
  std::string out;
  for (auto b : r) out += fmt::format("{:02x}", b);
  return out;
}

// "<target name>.<12 hex digits>.tmp": the names `write_file_atomic` writes through.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
  constexpr std::string_view kExt = ".tmp";
  const std::size_t digits = 2 * kSuffixBytes;
  if (name.size() != target_name.size() + 1 + digits + kExt.size()) return false;
  if (!name.starts_with(target_name) || name[target_name.size()] != '.' || !name.ends_with(kExt)) return false;
  for (char c : name.substr(target_name.size() + 1, digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

#ifdef _WIN32
#include "files_win.inc"
#else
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
    std::string name = utf8_from_path(target.filename());
    name += '.';
    name += unique_suffix();
    name += ".tmp";
    tmp = target.parent_path() / path_from_utf8(name);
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
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string target_name = utf8_from_path(target.filename());
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_temporary_of(utf8_from_path(path.filename()), target_name)) continue;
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
  if (removed) (void)sync_directory(dir);
  return removed;
}

#endif

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                       unsigned mode) {
  return write_file_atomic(
      target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mode);
}

namespace {

class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file refusal"; }
  std::string message(int value) const override {
    switch (static_cast<FileRefusal>(value)) {
      case FileRefusal::NotRegular: return "not a regular file";
      case FileRefusal::TooLarge: return "file too large";
    }
    return "refused";
  }
};

}  // namespace

const std::error_category& file_refusal_category() {
  // Never destroyed: an error code may still be compared by a thread that
  // outlives the static objects at exit.
  static const FileRefusalCategory& category = *new FileRefusalCategory;
  return category;
}

std::error_code make_error_code(FileRefusal refusal) { return {static_cast<int>(refusal), file_refusal_category()}; }

bool is_refused_file(const std::error_code& error) { return error.category() == file_refusal_category(); }

#ifndef _WIN32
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

#endif

namespace {

// An extension longer than this is no file type worth keeping whole.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

}  // namespace

std::string shorten_file_name(std::string_view name, std::size_t max_bytes, std::size_t max_chars) {
  std::string_view stem = name;
  std::string_view ext;
  std::size_t ext_chars = 0;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                  name.size() - dot <= kMaxKeptExtensionBytes) {
    ext = name.substr(dot);
    for (std::size_t i = 0; i < ext.size(); ++ext_chars) utf8_next(ext, i);
    if (ext.size() < max_bytes && ext_chars < max_chars) {
      stem = name.substr(0, dot);
    } else {
      ext = {};
      ext_chars = 0;
    }
  }
  const std::size_t stem_bytes = max_bytes - ext.size();
  const std::size_t stem_chars = max_chars - ext_chars;
  std::size_t end = 0;
  for (std::size_t chars = 0; end < stem.size() && chars < stem_chars; ++chars) {
    std::size_t next = end;
    utf8_next(stem, next);
    if (next > stem_bytes) break;
    end = next;
  }
  if (end == stem.size()) return std::string(name);
  std::string out(stem.substr(0, end));
  out += ext;
  return out;
}

fs::path first_free_name(const fs::path& base, const std::function<bool(const fs::path&)>& exists) {
  if (!exists(base)) return base;
  auto stem = utf8_from_path(base.stem());
  auto ext = utf8_from_path(base.extension());
  if (stem.empty()) {  // ".bashrc": the whole name is the stem
    stem = utf8_from_path(base.filename());
    ext.clear();
  }
  for (uint64_t n = 2;; ++n) {
    const std::string counter = fmt::format(" {}", n);
    std::string kept = stem;
    std::string_view kept_ext = ext;
    if (kept.size() + counter.size() + kept_ext.size() > kMaxFileNameBytes) {
      // An extension that leaves no room is cut like the rest of the name.
      if (counter.size() + kept_ext.size() >= kMaxFileNameBytes) {
        kept += kept_ext;
        kept_ext = {};
      }
      kept = std::string(cut_at_char_boundary(kept, kMaxFileNameBytes - counter.size() - kept_ext.size()));
    }
    fs::path candidate = base.parent_path() / path_from_utf8(fmt::format("{}{}{}", kept, counter, kept_ext));
    if (!exists(candidate)) return candidate;
  }
}

std::expected<fs::path, std::error_code> move_aside(const fs::path& path, std::string_view extension) {
  fs::path first = path;
  first.replace_extension(path_from_utf8(extension));
  // A name taken between the choice and the rename moves on to the next one.
  std::set<fs::path> tried;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path to = first_free_name(first, [&](const fs::path& p) {
      std::error_code ec;
      return tried.count(p) > 0 || fs::exists(fs::symlink_status(p, ec));
    });
    auto moved = rename_no_replace(path, to);
    if (moved) {
      (void)sync_directory(path.parent_path());
      return to;
    }
    if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
    tried.insert(to);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace vt::base
