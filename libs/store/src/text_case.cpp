#include "vt/store/text_case.h"

#include <climits>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vt::store {

namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  // ICU lengths are 32-bit; display texts are far shorter than that.
  if (text.size() > INT32_MAX) text = text.substr(0, INT32_MAX);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string lowercase_full(std::string_view text) {
  auto s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string casefold_full(std::string_view text) {
  auto s = from_utf8(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(s);
}

}  // namespace vt::store
