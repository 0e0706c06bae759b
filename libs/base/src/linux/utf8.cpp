// Paths and UTF-8 on Linux: a path is its bytes.
#include <filesystem>
#include <string>

#include "vt/base/utf8.h"

namespace vt::base {

std::string path_utf8_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace vt::base
