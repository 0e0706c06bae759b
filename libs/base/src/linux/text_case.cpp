// Full case mappings on Linux: ICU's, in the root locale.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "../text_case_system.h"

namespace vt::base::detail {

namespace {

// The text is first cut by `capped` to at most INT32_MAX bytes, so the cast to ICU's 32-bit length
// cannot wrap.
icu::UnicodeString from_utf8(std::string_view text) {
  text = capped(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string system_lowercase(std::string_view text) {
  auto s = from_utf8(text);
  // The root locale gives language-neutral full mappings, so one character can become several, as
  // ß uppercases to SS.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string system_uppercase(std::string_view text) {
  auto s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

}  // namespace vt::base::detail
