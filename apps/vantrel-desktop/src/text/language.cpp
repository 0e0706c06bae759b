/*
 * Picks English or Italian from a locale name. `choose_language` prefers the given option and
 * otherwise asks the platform for its UI locale; both paths are judged by `is_italian_locale`.
 */
#include "text/language.h"

#include "vt/base/utf8.h"
#include "vt/platform/ui_language.h"

namespace vt::app {

Language is_italian_locale(std::string_view locale) {
  std::string text(base::trim_unicode_space(locale));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only ASCII letters are lowered, so "IT_it" and " it-CH " count as Italian, while "ita" and
  // "it.UTF-8" do not.
  bool italian = text == "it" || (text.size() > 2 && text.starts_with("it") && (text[2] == '-' || text[2] == '_'));
  return italian ? Language::Italian : Language::English;
}

Language system_ui_language() {
  auto name = platform::ui_locale_name();
  return name ? is_italian_locale(*name) : Language::English;
}

Language choose_language(const std::optional<std::string>& lang_option) {
  return lang_option ? is_italian_locale(*lang_option) : system_ui_language();
}

}  // namespace vt::app
