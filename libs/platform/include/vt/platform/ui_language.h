#pragma once
// The user's interface locale name (for example "it_IT.UTF-8"), or none when
// the system gives none. Windows asks the user's default UI language; here it
// is the first of LC_ALL, LC_MESSAGES and LANG that is set, valid UTF-8 and not
// empty (the others are passed over).
#include <optional>
#include <string>

namespace vt::platform {

std::optional<std::string> ui_locale_name();

}  // namespace vt::platform
