#include "vt/base/text_case.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>

#include <array>
#include <vector>

#include "vt/base/utf8.h"
#else
#include <unicode/locid.h>
#include <unicode/unistr.h>
#endif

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

// The system's lengths are 32-bit; display texts are far shorter than that.
std::string_view capped(std::string_view text) { return text.size() > INT32_MAX ? text.substr(0, INT32_MAX) : text; }

}  // namespace

#ifdef _WIN32
#include "text_case_win.inc"
#else

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  text = capped(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string system_lowercase(std::string_view text) {
  auto s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string system_uppercase(std::string_view text) {
  auto s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

}  // namespace

#endif

std::string lowercase_full(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'A', 'Z', 'a' - 'A') : system_lowercase(text);
}

std::string uppercase_full(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'a', 'z', 'A' - 'a') : system_uppercase(text);
}

}  // namespace vt::base
