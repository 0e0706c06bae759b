/*
 * Converts between UTF-8 and Windows UTF-16; bad input in either direction becomes U+FFFD instead
 * of failing.
 */
#include "wide.h"

#include <filesystem>

#include "vt/base/utf8.h"

namespace vt::platform::win {

std::string utf8_from_wide(std::wstring_view units) {
  return base::path_utf8_lossy(std::filesystem::path(std::wstring(units)));
}

std::wstring wide_from_utf8(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::wstring out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t c = base::utf8_next(valid, i);
    // Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose high
    // ten bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

}  // namespace vt::platform::win
