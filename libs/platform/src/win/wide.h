#pragma once
// UTF-8 and the system's UTF-16 texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt::platform::win {

// UTF-16 units as UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf8_from_wide(std::wstring_view units);
// The UTF-8 text's UTF-16 form (invalid UTF-8 read as U+FFFD).
std::wstring wide_from_utf8(std::string_view text);
// The units of a NUL-terminated text, none when the pointer is null.
inline std::string utf8_from_wide_z(const wchar_t* units) {
  return units != nullptr ? utf8_from_wide(units) : std::string();
}

}  // namespace vt::platform::win
