// The user's interface language on Windows: the default user-interface
// language (GetUserDefaultUILanguage), named by LCIDToLocaleName ("it-IT").
// The regional format (GetUserDefaultLocaleName) is another setting: an English
// Windows with Italian number and date formats still speaks English.
#include "vt/platform/ui_language.h"

#include <windows.h>

#include <string_view>

#include "ui_language.h"
#include "wide.h"

namespace vt::platform {

std::optional<std::string> locale_name_of_language(uint16_t language_id) {
  // 85 units: the longest locale name Windows gives, with its NUL.
  wchar_t name[85] = {};
  const int units = ::LCIDToLocaleName(MAKELCID(language_id, SORT_DEFAULT), name, 85, 0);
  // The count includes the NUL: one unit or none names nothing.
  if (units <= 1) return std::nullopt;
  return win::utf8_from_wide(std::wstring_view(name, static_cast<std::size_t>(units - 1)));
}

std::optional<std::string> ui_locale_name() {
  if (auto name = locale_name_of_language(::GetUserDefaultUILanguage())) return name;
  return ui_locale_from_environment();
}

}  // namespace vt::platform
