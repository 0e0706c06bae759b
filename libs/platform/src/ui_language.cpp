/*
 * Picks the interface locale from LC_ALL, then LC_MESSAGES, then LANG: the first set, non-empty
 * and valid UTF-8.
 */
#include "vt/platform/ui_language.h"

#include <cstdlib>

#include "vt/base/utf8.h"

namespace vt::platform {

std::optional<std::string> ui_locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !base::utf8_valid(value)) continue;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace vt::platform
