// The user's locale on Windows: GetUserDefaultLocaleName ("it-IT"), given in
// the form the rest of the program reads ("it_IT").
#include "vt/platform/ui_language.h"

#include <windows.h>

#include "vt/base/utf8.h"

namespace vt::platform {

std::optional<std::string> ui_locale_name() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 1) return std::nullopt;
  std::string out = base::path_utf8_lossy(std::filesystem::path(name));
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace vt::platform
