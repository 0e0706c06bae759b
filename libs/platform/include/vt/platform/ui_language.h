#pragma once
// The user's interface locale name (for example "it-IT" on Windows,
// "it_IT.UTF-8" elsewhere), or none when the system gives none.
//
// Windows names the user's default user-interface language (the language of
// the system's own texts, not the regional format); when it names none, and
// everywhere else, the first of LC_ALL, LC_MESSAGES and LANG that is set,
// valid UTF-8 and not empty decides (the others are passed over).
#include <optional>
#include <string>

namespace vt::platform {

std::optional<std::string> ui_locale_name();

// The environment's part: the first of LC_ALL, LC_MESSAGES and LANG that is
// set, valid UTF-8 and not empty.
std::optional<std::string> ui_locale_from_environment();

}  // namespace vt::platform
