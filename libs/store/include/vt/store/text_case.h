#pragma once
// Unicode case conversion of display texts (ICU, language-independent rules).
// Invalid UTF-8 in the input becomes U+FFFD.
#include <string>
#include <string_view>

namespace vt::store {

// Full Unicode lower-casing: one character may become several ("İ" gives
// "i̇"), a final sigma becomes "ς".
std::string lowercase_full(std::string_view text);

}  // namespace vt::store
