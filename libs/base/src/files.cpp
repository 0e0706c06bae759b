// The file primitives' shared part; their system forms are in linux/files.cpp
// and win/files.cpp.
#include "vt/base/files.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <set>
#include <vector>
#include <fmt/core.h>

#include "files_internal.h"
#include "vt/base/random.h"
#include "vt/base/utf8.h"

namespace vt::base {

namespace fs = std::filesystem;

namespace {

// Six random bytes make the twelve hex digits that `is_temporary_of` counts, so both depend on
// this one constant.
constexpr std::size_t kSuffixBytes = 6;

std::string unique_suffix() {
  std::array<uint8_t, kSuffixBytes> r{};
  // When the system random source fails, the low 16 bits of the process id and of a per-process
  // counter fill four bytes and the last two stay zero, so successive calls in one process still
  // get different names.
  if (!fill_random(r)) {
    static std::atomic<uint32_t> seq{0};
    uint32_t s = seq.fetch_add(1);
    r = {static_cast<uint8_t>(getpid()), static_cast<uint8_t>(getpid() >> 8), static_cast<uint8_t>(s),
         static_cast<uint8_t>(s >> 8), 0, 0};
  }
  std::string out;
  // Each byte becomes two lower-case hex digits (0x0a gives "0a"), the only form `is_temporary_of`
  // accepts.
  for (auto b : r) out += fmt::format("{:02x}", b);
  return out;
}

// "<target name>.<12 hex digits>.tmp": the names `write_file_atomic` writes through.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
  constexpr std::string_view kExt = ".tmp";
  const std::size_t digits = 2 * kSuffixBytes;
  // The length must match exactly: for a target "a.txt" a temporary is 5 + 1 + 12 + 4 = 22 bytes,
  // so names such as "a.txt.old" or "a.txt.bak.tmp" never match.
  if (name.size() != target_name.size() + 1 + digits + kExt.size()) return false;
  if (!name.starts_with(target_name) || name[target_name.size()] != '.' || !name.ends_with(kExt)) return false;
  for (char c : name.substr(target_name.size() + 1, digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

namespace detail {

fs::path temporary_path_for(const fs::path& target) {
  std::string name = utf8_from_path(target.filename());
  name += '.';
  name += unique_suffix();
  name += ".tmp";
  return target.parent_path() / path_from_utf8(name);
}

fs::path folder_of(const fs::path& target) {
  // A bare name has an empty parent, which `directory_iterator` can't open, so "." stands in for
  // the current folder.
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

std::vector<fs::path> temporaries_of(const fs::path& target) {
  const std::string target_name = utf8_from_path(target.filename());
  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that can't be listed, or an error part way through, ends the scan with what was found
  // so far, possibly nothing.
  for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temporary_of(utf8_from_path(it->path().filename()), target_name)) found.push_back(it->path());
  }
  return found;
}

}  // namespace detail

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                       unsigned mode) {
  return write_file_atomic(
      target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mode);
}

namespace {

// Maps each FileRefusal to its message; `is_refused_file` tells refusals apart from system errors
// by comparing against the single category object.
class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file refusal"; }
  std::string message(int value) const override {
    switch (static_cast<FileRefusal>(value)) {
      case FileRefusal::NotRegular: return "not a regular file";
      case FileRefusal::TooLarge: return "file too large";
      case FileRefusal::Link: return "is a symbolic link";
      case FileRefusal::OtherOwner: return "owned by another user";
      case FileRefusal::NotFolder: return "not a folder";
    }
    // Reached only for a value outside the enumeration.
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

// True for every FileRefusal code, whatever its value.
bool is_refused_file(const std::error_code& error) { return error.category() == file_refusal_category(); }

namespace {

// An extension longer than this is no file type worth keeping whole.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

}  // namespace

// An extension is kept whole only when the dot is not the first byte, it is at most 32 bytes, and
// it stays below both limits; the stem then gets what remains. Example: "report.pdf" with 8 bytes
// allowed keeps ".pdf" and 4 stem bytes, giving "repo.pdf".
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
    // Stops before a character that would pass the byte budget, so the cut never splits a
    // character.
    if (next > stem_bytes) break;
    end = next;
  }
  // A stem that fits whole returns the original name untouched.
  if (end == stem.size()) return std::string(name);
  std::string out(stem.substr(0, end));
  out += ext;
  return out;
}

// Numbers start at 2 after a space ("a.txt", then "a 2.txt", "a 3.txt"), and the loop runs until
// `exists` reports a free name.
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
    // When the numbered name passes the limit the stem is cut at a character boundary; if the
    // counter and the extension alone fill it, the extension joins the stem and is cut with it.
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
  // Up to 64 renames are tried; a name taken meanwhile (file_exists) is remembered and skipped,
  // any other error is returned at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path to = first_free_name(first, [&](const fs::path& p) {
      std::error_code ec;
      // `symlink_status` makes a dangling link count as taken; an error while checking counts as
      // free, and the no-replace rename then catches a clash.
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
