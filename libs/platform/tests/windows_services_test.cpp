// The Windows form of the user's language, against the system itself (Wine in
// the cross-build's test run; the data protection and the folders are tested
// with their Linux forms). On Linux this file holds no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "vt/platform/ui_language.h"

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

// An Italian user-interface language with English regional formats speaks
// Italian. The language is changed through the system itself, so only under
// Wine (the test run's own fresh prefix), never on a user's Windows.
TEST(WindowsLanguage, TheInterfaceLanguageNotTheRegionalFormat) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    GTEST_SKIP() << "changes the user's own setting: only under Wine";
  }
  using SetUiLanguage = LONG(WINAPI*)(LANGID);
  auto set_ui_language = reinterpret_cast<SetUiLanguage>(
      reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtSetDefaultUILanguage")));
  ASSERT_NE(set_ui_language, nullptr);
  wchar_t regional[85] = {};
  ASSERT_GT(::GetUserDefaultLocaleName(regional, 85), 1);
  ASSERT_NE(std::wstring(regional).substr(0, 2), L"it");
  const LANGID before = ::GetUserDefaultUILanguage();
  ASSERT_EQ(set_ui_language(0x0410), 0);
  ASSERT_EQ(::GetUserDefaultUILanguage(), 0x0410);
  EXPECT_EQ(ui_locale_name(), "it-IT");
  wchar_t regional_now[85] = {};
  ::GetUserDefaultLocaleName(regional_now, 85);
  EXPECT_EQ(std::wstring(regional_now), std::wstring(regional));
  set_ui_language(before);
}

}  // namespace
}  // namespace vt::platform
#endif
