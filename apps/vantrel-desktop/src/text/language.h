#pragma once
// The language of the window: chosen once at start from "--lang", else from
// the system's user-interface language.
#include <optional>
#include <string>
#include <string_view>

#include "text/text_tables.h"

namespace vt::app {

// Italian for "it", or "it" followed by "-" or "_" and more (ASCII case and
// surrounding Unicode white space ignored); English for everything else.
Language is_italian_locale(std::string_view locale);

// The system's user-interface language; English when the system names none.
Language system_ui_language();

// The value of "--lang" when given, else the system's language.
Language choose_language(const std::optional<std::string>& lang_option);

}  // namespace vt::app
