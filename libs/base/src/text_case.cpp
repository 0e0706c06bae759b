#include "vt/base/text_case.h"

#include <algorithm>

#include "text_case_system.h"

namespace vt::base {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII maps to ASCII under the full rules too: the common case needs no
// tables.
std::string ascii_mapped(std::string_view text, char first, char last, int shift) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= first && c <= last) c = static_cast<char>(c + shift);
  }
  return out;
}

}  // namespace

std::string lowercase_full(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'A', 'Z', 'a' - 'A') : detail::system_lowercase(text);
}

std::string uppercase_full(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'a', 'z', 'A' - 'a') : detail::system_uppercase(text);
}

}  // namespace vt::base
