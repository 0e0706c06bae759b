// The Windows form of the user's language, against the system itself (Wine in
// the cross-build's test run; the data protection and the folders are tested
// with their Linux forms). On Linux this file holds no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "vt/platform/ui_language.h"
#include "../src/win/ui_language.h"

namespace vt::platform {
namespace {

// The user-interface language's identifier named as Windows names locales;
// the answer is the system's name whatever its form (no environment read then).
TEST(WindowsLanguage, LanguageIdentifiersNamed) {
  struct Case {
    uint16_t id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {0x0410, "it-IT"}, {0x0810, "it-CH"}, {0x0409, "en-US"}, {0x0407, "de-DE"}, {0x007f, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_name_of_language(c.id), c.name) << std::hex << c.id;
}

TEST(WindowsLanguage, TheUserInterfaceLanguageDecides) {
  auto name = ui_locale_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name, locale_name_of_language(::GetUserDefaultUILanguage()));
}

}  // namespace
}  // namespace vt::platform
#endif
