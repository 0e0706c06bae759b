// Paths and UTF-8 on Windows: a path is UTF-16 code units.
#include <filesystem>
#include <string>

#include "vt/base/utf8.h"

namespace vt::base {

// Converts the native UTF-16 units to UTF-8 by hand, so a path that is not valid UTF-16 still
// gives a string and never an error.
std::string path_utf8_lossy(const std::filesystem::path& path) {
  // UTF-16 code units; a surrogate without its partner becomes U+FFFD.
  const std::wstring& units = path.native();
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = static_cast<char16_t>(units[i]);
    // A high surrogate followed by a low one is one character: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, and the ++i consumes the low half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(units[++i]) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone high or low surrogate, including a high one at the end, gets U+FFFD, which then
      // takes three bytes.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // 0x1F600 comes out as F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // Handing the bytes over as char8_t makes std::filesystem read them as UTF-8, not in the active
  // code page.
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  return path_utf8_lossy(path);
}

}  // namespace vt::base
