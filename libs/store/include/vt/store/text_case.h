#pragma once
// Unicode case conversion of display texts (vt::base, by the
// language-independent rules), under the name the store's users know it by.
#include "vt/base/text_case.h"

namespace vt::store {

// Full Unicode lower-casing: one character may become several ("İ" gives
// "i̇"), a final sigma becomes "ς". Invalid UTF-8 becomes U+FFFD.
using base::lowercase_full;

}  // namespace vt::store
