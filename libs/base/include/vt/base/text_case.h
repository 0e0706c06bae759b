#pragma once
// Unicode case conversion of display texts by the language-independent rules,
// with the full mappings: one character may become several ("ß" upper-cases to
// "SS", "İ" lower-cases to "i̇") and a final capital sigma lower-cases to "ς".
// ICU does the work on Linux; on Windows the system's own national-language
// support maps the characters and the few full mappings are applied here.
// Invalid UTF-8 in the input becomes U+FFFD.
#include <string>
#include <string_view>

namespace vt::base {

std::string lowercase_full(std::string_view text);
std::string uppercase_full(std::string_view text);

}  // namespace vt::base
