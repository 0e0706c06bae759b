#include "vt/base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <fmt/core.h>

#include "vt/base/owned_fd.h"
#include "vt/base/random.h"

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

std::string unique_suffix() {
  std::array<uint8_t, 6> r{};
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

}  // namespace

std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  OwnedFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return std::unexpected(last_error());
  if (::fsync(d.get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::span<const uint8_t> bytes,
                                                       unsigned mode) {
  fs::path dir = target.parent_path();
  fs::path tmp;
  OwnedFd f;
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    std::string name = target.filename().string();
    name += '.';
    name += unique_suffix();
    name += ".tmp";
    tmp = target.parent_path() / name;
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!f && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!f) return std::unexpected(std::make_error_code(std::errc::file_exists));

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    f.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (!write_all(f.get(), bytes.data(), bytes.size())) return fail(last_error());
  if (::fsync(f.get()) != 0) return fail(last_error());
  if (f.close() != 0) return fail(last_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  if (auto r = sync_directory(dir); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                       unsigned mode) {
  return write_file_atomic(
      target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mode);
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(last_error());
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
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

fs::path first_free_name(const fs::path& base, const std::function<bool(const fs::path&)>& exists) {
  if (!exists(base)) return base;
  auto stem = base.stem().string();
  auto ext = base.extension().string();
  if (stem.empty()) {  // ".bashrc": the whole name is the stem
    stem = base.filename().string();
    ext.clear();
  }
  for (uint64_t n = 2;; ++n) {
    fs::path candidate = base.parent_path() / fmt::format("{} {}{}", stem, n, ext);
    if (!exists(candidate)) return candidate;
  }
}

std::expected<fs::path, std::error_code> move_aside(const fs::path& path, std::string_view extension) {
  fs::path first = path;
  first.replace_extension(std::string(extension));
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
