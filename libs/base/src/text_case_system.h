#pragma once
// The system's full case mappings of text that is not all ASCII: ICU on
// Linux (linux/text_case.cpp), the national-language support on Windows
// (win/text_case.cpp).
#include <climits>
#include <string>
#include <string_view>

namespace vt::base::detail {

std::string system_lowercase(std::string_view text);
std::string system_uppercase(std::string_view text);

// The system's lengths are 32-bit; display texts are far shorter than that.
inline std::string_view capped(std::string_view text) {
  return text.size() > INT32_MAX ? text.substr(0, INT32_MAX) : text;
}

}  // namespace vt::base::detail
