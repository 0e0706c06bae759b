#pragma once
// A fresh private folder under the system's temporary folder, removed with
// everything in it when the test is done (also after a test took permissions
// away from something inside it).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vt-test") : TempDir(prefix, std::filesystem::temp_directory_path()) {}
  // Under `parent` (a memory file system such as /dev/shm, say) instead.
  TempDir(std::string_view prefix, const std::filesystem::path& parent) {
#ifdef _WIN32
    // No mkdtemp here: a name from the clock and a counter, taken only by the one that creates it.
    static std::atomic<unsigned> seq{0};
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      auto candidate = parent / (std::string(prefix) + "-" + std::to_string(stamp % 1000000007) + "-" +
                                 std::to_string(seq.fetch_add(1)));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
    std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vt::testing
